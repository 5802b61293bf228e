// The file-transfer right services of operator management (offered with ExtFtpRight '1'):
// "13" QryUsrFtpRight, "14" AddUsrFtpRight, "15" DelUsrFtpRight and "16"
// ModifyUsrFtpRight. A right names a mailbox ("********" for every mailbox), a glob
// pattern of file names and four operation flags; a leader grants only what one of his
// group's rights covers.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/glob_match.h"
#include "config/right_search.h"
#include "platform/text_encoding.h"
#include "services/local_dispatch.h"
#include "services/operator_manager.h"
#include "services/operator_manager_parts.h"
#include "services/request_right.h"
#include "services/services_context.h"
#include "services/session_record.h"

namespace veld {
namespace {

// A right whose mailbox field holds this covers every mailbox.
constexpr char kAllMailboxes[] = "********";
// A "13" query whose user code holds this asks for the rights of every user in the leader's group.
constexpr char kAllUsers[] = "********";

// `held` (a mailbox and a pattern) applies to the requested mailbox and pattern: its
// mailbox is "********" or the same, and its pattern matches the requested one (both
// trimmed).
bool Applies(const FtpRightRecord& held, const FtpRightRecord& wanted) {
  const std::string mailbox = Trimmed(held.FileClass);
  // Both sides are trimmed, so padding in the fixed-width fields does not matter.
  if (mailbox != kAllMailboxes && mailbox != Trimmed(wanted.FileClass)) return false;
  // GlobMatch returns 0 on a match here; the held pattern is matched against the requested pattern
  // text.
  return GlobMatch(Trimmed(held.PathPattern).c_str(), Trimmed(wanted.PathPattern).c_str()) == 0;
}

// A right of the leader's group that covers `wanted`. When none does, *text is the last
// reason RightsCover gave, or stays as it was when no right applied at all.
// REQUIRES: rightTableLock held.
bool GroupCovers(const RightTableSet& t, const char* group_code, const FtpRightRecord& wanted,
                 std::string* text) {
  int pos = kSearchStart;
  // Every group right under the leader's code is tried in list order, and the first one that
  // applies and whose rights cover the wanted ones settles it. An applying right that falls short
  // overwrites *text, so the caller reports the reason from the last such right.
  while (const FtpRightRecord* r = NextByFirstCode(t.GroupFtpRightList, group_code, &pos)) {
    if (!Applies(*r, wanted)) continue;
    std::string reason;
    if (RightsCover(r->Rights, wanted.Rights, &reason) == 1) return true;
    *text = reason;
  }
  return false;
}

// The user's right that equals `key`: same code, mailbox and path (trimmed), same rights.
bool SameRight(const FtpRightRecord& r, const FtpRightRecord& key) {
  // Mailbox and pattern are compared trimmed, but the rights flags are compared byte for byte over
  // the field width without its terminator.
  return CodesEqual(r.Code, key.Code) && Trimmed(r.FileClass) == Trimmed(key.FileClass) &&
         Trimmed(r.PathPattern) == Trimmed(key.PathPattern) &&
         SameText(r.Rights, key.Rights, sizeof r.Rights - 1);
}

}  // namespace

int QryUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const OperatorRecord& body) {
  // An operator may query only his own code; leaders go on to LeaderTarget-free reads below.
  if (s.kind == kKindOperator && !SamePadded8(body.UserCode, s.user_code)) {
    return SendAnswer(g, s, head, Refusal(retcode::kNoRight, GBK(operator_note::kNoRight)));
  }
  const bool everyone = SameText(body.UserCode, kAllUsers, 8);
  // Only a leader may ask for the whole group.
  if (everyone && s.kind != kKindGroupLeader) {
    return SendAnswer(g, s, head, Refusal(retcode::kExists, GBK(operator_note::kNoRight)));
  }
  std::string data;
  {
    // A shared lock is enough for reading. The records are gathered under it, and the reply is
    // sent after it is released.
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const RightTableSet& t = g.RightTableSet;
    auto append_rights_of = [&](const char* code) {
      int pos = kSearchStart;
      while (const FtpRightRecord* r = NextByFirstCode(t.UserFtpRightList, code, &pos)) {
        AppendRecord(&data, *r, kFtpRightRecordOut, kFtpRightTableLen);
      }
    };
    if (everyone) {
      int pos = kSearchStart;
      // For example, two group users holding 2 and 1 rights give 3 records, in user order and then
      // list order.
      while (const UserRecord* user = NextUserOfGroup(t.UserList, s.user_code, &pos)) {
        append_rights_of(user->UserCode);
      }
    } else {
      const UserRecord* user = FindUser(t.UserList, body.UserCode);
      if (user == nullptr) {
        // Released before sending, because no reply is sent while the table lock is held.
        lock.unlock();
        return SendAnswer(g, s, head, Refusal(retcode::kExists, GBK(operator_note::kNoUser)));
      }
      append_rights_of(user->UserCode);
    }
  }
  // The ids are emptied; when nothing matched, the data is empty.
  SendDataReply(g, s, "F1", head, ReplyIds::kEmpty, data);
  return 1;
}

int AddUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& wanted) {
  Answer answer;
  {
    // Exclusive for the whole find-change-save, since the list is changed and written.
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    const UserRecord* user = LeaderTarget(g, s, wanted.Code, &answer);
    // This stays the reason when no group right applies at all.
    std::string text = GBK(operator_note::kNoOperationRight);
    if (user == nullptr) {
      // refused
    } else if (!GroupCovers(t, s.user_code, wanted, &text)) {
      answer = Refusal(retcode::kNoRight, text.c_str());
    } else {
      bool duplicate = false;
      int pos = kSearchStart;
      // An existing right of the user that applies and already covers the wanted flags counts as a
      // duplicate. This is a wider test than exact equality.
      while (const FtpRightRecord* r = NextByFirstCode(t.UserFtpRightList, user->UserCode, &pos)) {
        std::string reason;
        if (Applies(*r, wanted) && RightsCover(r->Rights, wanted.Rights, &reason) == 1) {
          duplicate = true;
          break;
        }
      }
      if (duplicate) {
        answer = Refusal(retcode::kExists, GBK(operator_note::kRightExists));
      } else {
        // The unique_ptr frees the record on every path where the list does not keep it.
        auto added = std::make_unique<FtpRightRecord>(wanted);
        if (t.UserFtpRightList.AddHead(added.get()) < 0) {
          answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
        } else if (!SaveTable(g, kUserFtpRightTableId)) {
          // Undoes the AddHead so the list matches the file again; the record is then freed by
          // `added`.
          t.UserFtpRightList.RemoveHead(0);
          answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
        } else {
          added.release();  // the list owns it now
        }
      }
    }
  }
  // On success `answer` keeps its default code and an empty note.
  return SendAnswer(g, s, head, answer);
}

int DelUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& wanted) {
  Answer answer;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    const UserRecord* user = LeaderTarget(g, s, wanted.Code, &answer);
    if (user != nullptr) {
      // Removed records are not deleted until Commit, so Restore can put them back if the save
      // fails.
      ListSnapshot<FtpRightRecord> before(t.UserFtpRightList);
      if (RemoveFirst(t.UserFtpRightList,
                      [&wanted](const FtpRightRecord* r) { return SameRight(*r, wanted); }) != 1) {
        answer = Refusal(retcode::kNoSuchRight, GBK(operator_note::kNoSuchRight));
      } else if (!SaveTable(g, kUserFtpRightTableId)) {
        before.Restore();
        answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
      } else {
        before.Commit();
      }
    }
  }
  return SendAnswer(g, s, head, answer);
}

int ModifyUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                      const FtpRightRecord& wanted, const FtpRightRecord& old) {
  Answer answer;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    // The target user is checked with the new record's code; the old record is then looked for
    // only among that user's rights.
    const UserRecord* user = LeaderTarget(g, s, wanted.Code, &answer);
    std::string text = GBK(operator_note::kNoFileClassRight);
    FtpRightRecord* found = nullptr;
    if (user == nullptr) {
      // refused
    } else if (!GroupCovers(t, s.user_code, wanted, &text)) {
      answer = Refusal(retcode::kNoRight, text.c_str());
    } else {
      int pos = kSearchStart;
      while (FtpRightRecord* r = NextByFirstCode(t.UserFtpRightList, user->UserCode, &pos)) {
        // The old record must match exactly, including its rights flags.
        if (SameRight(*r, old)) {
          found = r;
          break;
        }
      }
      if (found == nullptr)
        answer = Refusal(retcode::kNoSuchRight, GBK(operator_note::kNoSuchRight));
    }
    if (found != nullptr) {
      // Copied before the change so that a failed save puts the record back.
      const FtpRightRecord previous = *found;
      // The record is changed in place and keeps its position in the list.
      memcpy(found->FileClass, wanted.FileClass, sizeof found->FileClass);
      memcpy(found->Rights, wanted.Rights, sizeof found->Rights);
      if (!SaveTable(g, kUserFtpRightTableId)) {
        *found = previous;
        answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
      }
    }
  }
  return SendAnswer(g, s, head, answer);
}

}  // namespace veld
