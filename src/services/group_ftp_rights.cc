/*
 * Queries and changes the FTP rights of user groups in the shared right tables. A query holds the
 * table lock shared, encodes the group's rights and sends them after the lock is released. Add,
 * delete and modify hold it exclusively while they look up the group and the right and edit and
 * save the table through a TableChange. Each change sends its reply through Answer after the lock
 * is released, and returns 1.
 */
#include "services/group_ftp_rights.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/glob_match.h"
#include "config/permission_tables.h"
#include "config/right_search.h"
#include "platform/text_encoding.h"
#include "services/group_manager.h"
#include "services/local_dispatch.h"
#include "services/request_right.h"
#include "services/services_context.h"
#include "services/table_change.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

// A held right whose trimmed file class is this pattern applies to every file class in
// FtpRightCovers.
constexpr std::string_view kEveryClass = "********";

// How a change ended; each has its reply.
enum class Result { kDone, kNoGroup, kCovered, kNoRight, kNotSaved };

// kNotSaved keeps the kConfig/save-failed defaults; kDone sends an empty note. Always returns 1.
int Answer(ServicesContext& g, SessionRecord& s, const ReqHead& head, Result result) {
  const char* code = retcode::kConfig;
  const char* note = GBK(group_note::kSaveFailed);
  switch (result) {
    case Result::kDone:
      code = retcode::kOk;
      note = "";
      break;
    case Result::kNoGroup:
      code = retcode::kNoGroup;
      note = GBK(group_note::kNoGroup);
      break;
    case Result::kCovered:
      code = retcode::kGroupRightExists;
      note = GBK(group_note::kRightExists);
      break;
    case Result::kNoRight:
      code = retcode::kNoSuchRight;
      note = GBK(group_note::kNoSuchRight);
      break;
    case Result::kNotSaved:
      break;
  }
  SendLocalReply(g, s, "E7", head, code, note);
  return 1;
}

// Strips spaces and tabs at both ends: "  ab\t" gives first=2 and last=3, so the result is "ab".
// An empty or all-blank text gives an empty view.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The right of the same group with equal file class and path pattern (both trimmed) and
// rights string.
bool SameFtpRight(const FtpRightRecord& r, const FtpRightRecord& key) {
  // Class and pattern are compared trimmed, but Rights must match exactly.
  return CodesEqual(r.Code, key.Code) && Trimmed(r.FileClass) == Trimmed(key.FileClass) &&
         Trimmed(r.PathPattern) == Trimmed(key.PathPattern) && strcmp(r.Rights, key.Rights) == 0;
}

// The position of the group's right equal to `key`, or null.
Position FindFtpRight(const TypedList<FtpRightRecord>& list, const FtpRightRecord& key) {
  // Linear scan; the first equal right wins.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (SameFtpRight(**it, key)) return it.position();
  }
  return nullptr;
}

}  // namespace

// Held covers wanted when the class matches or is kEveryClass, RightsCover accepts the rights, and
// the held pattern glob-matches the wanted pattern.
bool FtpRightCovers(const FtpRightRecord& held, const FtpRightRecord& wanted) {
  const std::string_view held_class = Trimmed(held.FileClass);
  if (held_class != kEveryClass && held_class != Trimmed(wanted.FileClass)) return false;
  if (RightsCover(held.Rights, wanted.Rights, nullptr) != 1) return false;
  // Copied into strings because the trimmed views are not NUL-terminated and GlobMatch takes C
  // strings.
  const std::string pattern(Trimmed(held.PathPattern));
  const std::string path(Trimmed(wanted.PathPattern));
  return GlobMatch(pattern.c_str(), path.c_str()) == 0;
}

int QryGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const GroupRequestBody& body) {
  std::string lines;
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const RightTableSet& t = g.RightTableSet;
    if (FindGroup(t.GroupList, body.GroupCode) == nullptr) {
      // The lock is released before replying, so the send does not hold the right tables.
      lock.unlock();
      return Answer(g, s, head, Result::kNoGroup);
    }
    // Each of the group's rights becomes one fixed-width line of kFtpRightTableLen bytes; a right
    // that fails to encode is skipped, and a group with none sends empty data.
    for (const FtpRightRecord* r : t.GroupFtpRightList) {
      if (!CodesEqual(r->Code, body.GroupCode)) continue;
      char line[kFtpRightTableLen];
      if (EncodeRecord(*r, kFtpRightRecordOut, line, sizeof line) != 1) continue;
      lines.append(line, sizeof line);
    }
  }
  return SendLocalData(g, s, "E7", head, lines);
}

int AddGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& right) {
  Result result = Result::kDone;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    bool covered = false;
    for (const FtpRightRecord* r : t.GroupFtpRightList) {
      // An existing right of the same group that already covers the new one refuses the add.
      if (CodesEqual(r->Code, right.Code) && FtpRightCovers(*r, right)) {
        covered = true;
        break;
      }
    }
    // A missing group is reported ahead of coverage.
    if (FindGroup(t.GroupList, right.Code) == nullptr) {
      result = Result::kNoGroup;
    } else if (covered) {
      result = Result::kCovered;
    } else {
      TableChange<FtpRightRecord> change(t, t.GroupFtpRightList, kGroupFtpRightTableId);
      // Either a failed add or a failed save with the gate PIN is answered as not saved.
      if (!change.Add(std::make_unique<FtpRightRecord>(right)) || !change.Save(g.szGatePin)) {
        result = Result::kNotSaved;
      }
    }
  }
  return Answer(g, s, head, result);
}

int DelGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& right) {
  Result result = Result::kDone;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    // Deletion needs an exact match on code, trimmed class and pattern, and rights.
    const Position found = FindFtpRight(t.GroupFtpRightList, right);
    if (FindGroup(t.GroupList, right.Code) == nullptr) {
      result = Result::kNoGroup;
    } else if (found == nullptr) {
      result = Result::kNoRight;
    } else {
      TableChange<FtpRightRecord> change(t, t.GroupFtpRightList, kGroupFtpRightTableId);
      if (!change.Remove(found) || !change.Save(g.szGatePin)) result = Result::kNotSaved;
    }
  }
  return Answer(g, s, head, result);
}

int ModifyGrpFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                      const FtpRightRecord& values, const FtpRightRecord& target) {
  Result result = Result::kDone;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    // `target` picks the existing right; `values` supplies only the new file class and rights, so
    // Code and PathPattern stay as they were.
    const Position found = FindFtpRight(t.GroupFtpRightList, target);
    if (FindGroup(t.GroupList, target.Code) == nullptr) {
      result = Result::kNoGroup;
    } else if (found == nullptr) {
      result = Result::kNoRight;
    } else {
      FtpRightRecord* r = t.GroupFtpRightList.GetAt(found);
      TableChange<FtpRightRecord> change(t, t.GroupFtpRightList, kGroupFtpRightTableId);
      // The record is registered with the change before its fields are overwritten.
      change.Touch(r);
      // snprintf truncates to the field width and always terminates the field.
      snprintf(r->FileClass, sizeof r->FileClass, "%s", values.FileClass);
      snprintf(r->Rights, sizeof r->Rights, "%s", values.Rights);
      if (!change.Save(g.szGatePin)) result = Result::kNotSaved;
    }
  }
  return Answer(g, s, head, result);
}

}  // namespace veld
