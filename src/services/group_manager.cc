/*
 * Decodes and authorizes GROUP_MANAGER requests, then runs the group services against the shared
 * right tables. DoGroupManager turns the header's service type into a number, sends types 10-12 to
 * DoFtpRightService, decodes the fixed group body for the other types, applies the role rules and
 * hands off to RunService. Each change service takes rightTableLock exclusively, edits one table
 * at a time through a TableChange that is saved before the lock drops, and replies through Answer
 * only after the lock scope has closed. Queries take the lock shared and build their reply lines
 * before releasing it. DelGrp marks affected sessions under sessionTableLock, and only after
 * rightTableLock is released.
 */
#include "services/group_manager.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "config/permission_tables.h"
#include "config/right_search.h"
#include "platform/text_encoding.h"
#include "services/group_ftp_rights.h"
#include "services/local_dispatch.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "services/table_change.h"
#include "wire/frame_layout.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/record_codec.h"
#include "wire/table_records.h"

namespace veld {
namespace {

constexpr size_t kNameLen = 16;  // ServiceDomain and ServiceName
constexpr size_t kTypeLen = 2;
// A ServiceType of kAllTypes covers every type of one domain, name and kind: AddGrpRight treats a
// stored one as already granting any type, and DelGrpRight withdraws derived operator rights of
// every type with it.
constexpr char kAllTypes[] = "**";

// The service types of the group services.
enum GroupService : int {
  kAddGrp = 0,
  kDelGrp = 1,
  kModifyGrpPwd = 2,
  kQryGrpRight = 3,
  kModifyGrp = 4,
  kAddGrpRight = 5,
  kDelGrpRight = 6,
  // The value 7 lies inside the numbered range but names no service, so ServiceOf rejects it
  // explicitly.
  kQryGrp = 8,
  kQryGrpFtpRight = 9,
  kAddGrpFtpRight = 10,
  kDelGrpFtpRight = 11,
  kModifyGrpFtpRight = 12,
};

// The service type as a number; -1 when it is not two digits or names no group service.
int ServiceOf(const ReqHead& head) {
  // A type outside 0-12, or equal to 7, maps to -1, which DoGroupManager answers as an unknown
  // type. For example, "12" gives 12 and "07" gives -1.
  const int64_t type = DigitsField(head.ServiceType, kTypeLen);
  if (type < kAddGrp || type > kModifyGrpFtpRight || type == 7) return -1;
  return static_cast<int>(type);
}

// Compares at most `width` bytes and stops early at a NUL, so fixed-width fields that carry no
// terminator compare by their width.
bool Same(const char* a, const char* b, size_t width) { return strncmp(a, b, width) == 0; }

// What a change answers: RETCODE and Note (GBK).
struct Outcome {
  const char* code = retcode::kOk;
  const char* note = "";
};

// Always returns 1, so every service can end with `return Answer(...)` as the request's result.
int Answer(ServicesContext& g, SessionRecord& s, const ReqHead& head, const Outcome& outcome) {
  SendLocalReply(g, s, "E7", head, outcome.code, outcome.note);
  return 1;
}

int Answer(ServicesContext& g, SessionRecord& s, const ReqHead& head, const char* code,
           const char* note_gbk) {
  return Answer(g, s, head, Outcome{code, note_gbk});
}

Outcome NoGroup() { return {retcode::kNoGroup, GBK(group_note::kNoGroup)}; }
Outcome NotSaved() { return {retcode::kConfig, GBK(group_note::kSaveFailed)}; }

// The `len` data bytes of the request, when both its DataSize and the frame hold them.
bool ReadBody(const SessionRecord& s, const ReqHead& head, size_t len, std::string* body) {
  // DataSize is read as nine digits. The body is accepted only when the header announces at least
  // `len` bytes and the buffer actually holds `len` bytes past the client data offset. Any
  // announced data beyond `len` is ignored.
  const int64_t announced = DigitsField(head.DataSize, 9);
  const auto want = static_cast<int64_t>(len);
  if (announced < want || s.DesInBuf->GetSize() < frame::kClientDataAt + want) return false;
  body->assign(len, '\0');
  // Succeeds only when all `want` bytes were copied; a short copy counts as a malformed body.
  return s.DesInBuf->FzxyToMemcpy(body->data(), frame::kClientDataAt, want) == want;
}

// The group record that body fields 1-9 describe.
GroupRecord RecordOf(const GroupRequestBody& body) {
  // Value-initialized, so unused bytes are zero. Each snprintf "%s" truncates the body field to
  // the destination's size and terminates it.
  GroupRecord group{};
  snprintf(group.Field1, sizeof group.Field1, "%s", body.Field1);
  snprintf(group.Field2, sizeof group.Field2, "%s", body.Field2);
  snprintf(group.GroupCode, sizeof group.GroupCode, "%s", body.GroupCode);
  snprintf(group.Field4, sizeof group.Field4, "%s", body.Field4);
  snprintf(group.PasswordDigest, sizeof group.PasswordDigest, "%s", body.PasswordDigest);
  snprintf(group.Field6, sizeof group.Field6, "%s", body.Field6);
  snprintf(group.Field7, sizeof group.Field7, "%s", body.Field7);
  snprintf(group.Field8, sizeof group.Field8, "%s", body.Field8);
  group.Field9 = body.Field9;
  return group;
}

// The right of body fields 11-14 for the body's group.
GroupRightRecord RightOf(const GroupRequestBody& body) {
  GroupRightRecord right{};
  snprintf(right.GroupCode, sizeof right.GroupCode, "%s", body.GroupCode);
  snprintf(right.ServiceDomain, sizeof right.ServiceDomain, "%s", body.ServiceDomain);
  snprintf(right.ServiceName, sizeof right.ServiceName, "%s", body.ServiceName);
  snprintf(right.ServiceType, sizeof right.ServiceType, "%s", body.ServiceType);
  right.RightKind = body.RightKind;
  return right;
}

// A right of the same group, domain, name and kind as `right` (any type).
bool SameService(const GroupRightRecord& r, const GroupRightRecord& right) {
  // Group codes compare with CodesEqual, domain and name by fixed width. The type is deliberately
  // left out, so callers add their own type rule.
  return CodesEqual(r.GroupCode, right.GroupCode) &&
         Same(r.ServiceDomain, right.ServiceDomain, kNameLen) &&
         Same(r.ServiceName, right.ServiceName, kNameLen) && r.RightKind == right.RightKind;
}

// The position of the group right equal to `right` in every field, or null.
Position FindGroupRight(const TypedList<GroupRightRecord>& list, const GroupRightRecord& right) {
  // A linear scan that returns the position of the first record matching in group, domain, name,
  // kind and type. The position is what TableChange::Remove takes in DelGrpRight.
  for (auto it = list.begin(); it != list.end(); ++it) {
    const GroupRightRecord* r = *it;
    if (SameService(*r, right) && Same(r->ServiceType, right.ServiceType, kTypeLen)) {
      return it.position();
    }
  }
  return nullptr;
}

bool IsAllTypes(const char* type) { return Same(type, kAllTypes, kTypeLen); }

// Tells every session of the deleted accounts to end: group-leader sessions of `group`
// (null: none) and the sessions that logged in as one of the `operators` (operators and
// the registered services, which log in with an operator's code). Codes compare as the
// login looked them up, so no spelling of a deleted code stays logged in.
void EndSessionsOf(ServicesContext& g, const char* group,
                   const std::vector<std::string>& operators) {
  // With nothing to end, sessionTableLock is never taken.
  if (group == nullptr && operators.empty()) return;
  // sessionTableLock guards PtrThreadList. DelGrp calls this after its rightTableLock scope has
  // closed, so the two locks are not held together here.
  std::lock_guard<std::mutex> guard(g.sessionTableLock);
  for (SessionRecord* r : g.PtrThreadList) {
    if (r == nullptr) continue;
    const int32_t kind = r->kind;
    bool ends = false;
    if (kind == kKindGroupLeader) {
      // Group-leader sessions end only when `group` is non-null, which DelGrp passes only once the
      // group record itself is saved as removed.
      ends = group != nullptr && CodesEqual(r->user_code, group);
    } else if (kind == kKindOperator || kind == kKindService) {
      // Operator and service sessions are checked against every removed operator code, since a
      // service session logs in with an operator's code.
      for (const std::string& code : operators)
        ends = ends || CodesEqual(r->user_code, code.c_str());
    }
    // The session is not closed from this thread; storing kSslWait in its status is what marks it
    // to end.
    if (ends) r->ssl_status.store(kSslWait);
  }
}

// Removes the records `match` selects from one table and saves it (nothing to remove
// saves nothing). False when the table could not be saved: its records are then kept.
template <class T, class Match>
bool RemoveAndSave(ServicesContext& g, TypedList<T>& list, TableId id, Match match) {
  // DelGrp chains these calls with &&, so the first false result leaves every later table
  // untouched.
  TableChange<T> change(g.RightTableSet, list, id);
  change.RemoveIf(match);
  return change.Save(g.szGatePin);
}

int RunService(ServicesContext& g, SessionRecord& s, const ReqHead& head, int service,
               const GroupRequestBody& body) {
  // Types 10-12 never reach this switch, because DoGroupManager routes them to DoFtpRightService
  // first.
  switch (service) {
    case kAddGrp:
      return AddGrp(g, s, head, body);
    case kDelGrp:
      return DelGrp(g, s, head, body);
    case kModifyGrpPwd:
      return ModifyGrpPwd(g, s, head, body);
    case kQryGrpRight:
      return QryGrpRight(g, s, head, body);
    case kModifyGrp:
      return ModifyGrp(g, s, head, body);
    case kAddGrpRight:
      return AddGrpRight(g, s, head, body);
    case kDelGrpRight:
      return DelGrpRight(g, s, head, body);
    case kQryGrp:
      return QryGrp(g, s, head, body);
    case kQryGrpFtpRight:
      return QryGrpFtpRight(g, s, head, body);
    default:
      return Answer(g, s, head, retcode::kBadDomain, GBK(group_note::kBadType));
  }
}

// The FTP-right services "10"-"12": their records, then the administrator's role.
int DoFtpRightService(ServicesContext& g, SessionRecord& s, const ReqHead& head, int service) {
  // Type "12" carries two records laid end to end: first the new values, then the target right.
  // The other two types carry one record.
  const size_t records = service == kModifyGrpFtpRight ? 2 : 1;
  std::string bytes;
  FtpRightRecord first{};
  FtpRightRecord second{};
  // The body is decoded before the role check, so a malformed body is answered E111 even for a
  // non-administrator, matching the order the header lists.
  if (!ReadBody(s, head, records * kFtpRightTableLen, &bytes) ||
      DecodeRecord(bytes.data(), kFtpRightTableLen, kFtpRightRecordIn, &first) != 1 ||
      (records == 2 && DecodeRecord(bytes.data() + kFtpRightTableLen, kFtpRightTableLen,
                                    kFtpRightRecordIn, &second) != 1)) {
    return Answer(g, s, head, retcode::kBadData, GBK(note::kBadDataSize));
  }
  if (s.kind != kKindGateAdmin) {
    return Answer(g, s, head, retcode::kNoRight, GBK(note::kAdminOnly));
  }
  if (service == kAddGrpFtpRight) return AddGrpFtpRight(g, s, head, first);
  if (service == kDelGrpFtpRight) return DelGrpFtpRight(g, s, head, first);
  return ModifyGrpFtpRight(g, s, head, first, second);
}

}  // namespace

// Both texts are copied into space-filled buffers of kCodeCompareLen bytes. A shorter text
// therefore equals the same text padded with spaces, and bytes past that width are ignored. For
// example, "AB" equals "AB      ", but "ab" does not equal "AB".
bool SameLoginCode(const char* code, const char* login) {
  if (code == nullptr || login == nullptr) return false;
  char a[kCodeCompareLen];
  char b[kCodeCompareLen];
  memset(a, ' ', sizeof a);
  memset(b, ' ', sizeof b);
  // strnlen bounds each copy to the buffer width, so a field with no terminator is never read past
  // kCodeCompareLen.
  memcpy(a, code, strnlen(code, kCodeCompareLen));
  memcpy(b, login, strnlen(login, kCodeCompareLen));
  return memcmp(a, b, kCodeCompareLen) == 0;
}

int DoGroupManager(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  const ReqHead* request = view.has_head() ? view.request() : nullptr;
  // A frame with no request header ends the request with no reply at all.
  if (request == nullptr) return 1;
  const ReqHead& head = *request;
  const int service = ServiceOf(head);
  // The ExtFtpRight check comes before any body or role check and covers types 9-12. A type of -1
  // fails the comparison and falls through to the unknown-type answer below.
  if (service >= kQryGrpFtpRight && g.GateConfig.ExtFtpRight != '1') {
    return Answer(g, s, head, retcode::kNoRight, GBK(group_note::kNoExtFtpRight));
  }
  // Only types 10-12 leave here; type 9 continues with the common group body and role rules.
  if (service >= kAddGrpFtpRight) return DoFtpRightService(g, s, head, service);
  if (service < 0) return Answer(g, s, head, retcode::kBadDomain, GBK(group_note::kBadType));

  std::string bytes;
  GroupRequestBody body{};
  if (!ReadBody(s, head, kGroupRequestBodyLen, &bytes) ||
      DecodeRecord(bytes.data(), bytes.size(), kGroupRequestBodyIn, &body) != 1) {
    return Answer(g, s, head, retcode::kBadData, GBK(note::kBadDataSize));
  }
  const int32_t kind = s.kind;
  const bool admin = kind == kKindGateAdmin;
  const bool leader = kind == kKindGroupLeader;
  // `trusted` means the administrator or a service session. Both may act on any group and may list
  // all groups.
  const bool trusted = admin || kind == kKindService;
  // Adding and deleting groups is for the administrator only. Listing is for trusted sessions.
  // Every other service needs a trusted session, or a group leader whose login code is the body's
  // group code.
  if (service == kAddGrp || service == kDelGrp) {
    if (!admin) return Answer(g, s, head, retcode::kNoRight, GBK(note::kAdminOnly));
  } else if (service == kQryGrp) {
    if (!trusted) return Answer(g, s, head, retcode::kNoRight, GBK(group_note::kNoRight));
  } else if (!trusted && !(leader && SameLoginCode(body.GroupCode, s.user_code))) {
    // A group leader acts on its own group only; no other kind acts on a group.
    return Answer(g, s, head, retcode::kNoRight, GBK(group_note::kNoRight));
  }
  return RunService(g, s, head, service, body);
}

int AddGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head,
           const GroupRequestBody& body) {
  Outcome outcome;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    // A code already used by an operator is refused as well, so no group code equals an operator's
    // code.
    if (FindGroup(t.GroupList, body.GroupCode) != nullptr) {
      outcome = {retcode::kDevice, GBK(group_note::kGroupExists)};
    } else if (FindUser(t.UserList, body.GroupCode) != nullptr) {
      outcome = {retcode::kDevice, GBK(group_note::kNameOfOperator)};
    } else {
      TableChange<GroupRecord> change(t, t.GroupList, kGroupTableId);
      // Either a failed Add or a failed Save answers E003, and the header states that the group is
      // then not added.
      if (!change.Add(std::make_unique<GroupRecord>(RecordOf(body))) || !change.Save(g.szGatePin)) {
        outcome = {retcode::kAddFailed, GBK(group_note::kAddGroupFailed)};
      }
    }
  }
  return Answer(g, s, head, outcome);
}

int DelGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head,
           const GroupRequestBody& body) {
  const char* code = body.GroupCode;
  Outcome outcome;
  bool group_removed = false;
  std::vector<std::string> removed_operators;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    if (FindGroup(t.GroupList, code) == nullptr) {
      outcome = NoGroup();
    } else {
      // The operator codes are collected before any removal, because the cascade later empties
      // UserList of them while the predicates below still need them.
      std::vector<std::string> operators;
      for (const UserRecord* u : t.UserList) {
        if (CodesEqual(u->GroupCode, code)) operators.emplace_back(u->UserCode);
      }
      // A linear search over the collected codes, using the same CodesEqual comparison as the
      // collection.
      const auto is_operator = [&operators](const char* user) {
        for (const std::string& o : operators) {
          if (CodesEqual(o.c_str(), user)) return true;
        }
        return false;
      };
      // What grants access goes before the accounts it belongs to, the group record last:
      // a table that cannot be saved stops here and leaves no right without its owner.
      bool stored =
          RemoveAndSave(g, t.UserRightList, kUserRightTableId,
                        [&](const UserRightRecord& r) {
                          // An operator right goes when it names the group directly or belongs to
                          // one of the group's operators.
                          return CodesEqual(r.GroupCode, code) || is_operator(r.UserCode);
                        }) &&
          RemoveAndSave(g, t.UserFtpRightList, kUserFtpRightTableId,
                        [&](const FtpRightRecord& r) { return is_operator(r.Code); }) &&
          RemoveAndSave(g, t.GroupRightList, kGroupRightTableId,
                        [&](const GroupRightRecord& r) { return CodesEqual(r.GroupCode, code); }) &&
          RemoveAndSave(g, t.GroupFtpRightList, kGroupFtpRightTableId,
                        [&](const FtpRightRecord& r) { return CodesEqual(r.Code, code); }) &&
          RemoveAndSave(g, t.UserList, kUserTableId,
                        [&](const UserRecord& r) { return CodesEqual(r.GroupCode, code); });
      // Reaching here means the UserList removal was saved. Only then are the operators' sessions
      // ended, even if the group record's save below fails; the leader's sessions wait for that
      // save.
      if (stored) {
        removed_operators = operators;
        stored = RemoveAndSave(g, t.GroupList, kGroupTableId,
                               [&](const GroupRecord& r) { return CodesEqual(r.GroupCode, code); });
      }
      group_removed = stored;
      if (!stored) {
        // The log names the group; which table failed is not recorded.
        GateLog(g.log, "DelGrp: group %s not deleted, a table was not saved\r\n", code);
        outcome = {retcode::kDeleteGroup, GBK(group_note::kDeleteGroupFailed)};
      }
    }
  }
  // Runs after the lock scope closes, so sessionTableLock is taken without rightTableLock held.
  EndSessionsOf(g, group_removed ? code : nullptr, removed_operators);
  return Answer(g, s, head, outcome);
}

int ModifyGrpPwd(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                 const GroupRequestBody& body) {
  Outcome outcome;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    GroupRecord* group = FindGroup(t.GroupList, body.GroupCode);
    if (group == nullptr) {
      outcome = NoGroup();
    } else {
      TableChange<GroupRecord> change(t, t.GroupList, kGroupTableId);
      // Touch comes before the edit. The header's promise that a failed save keeps the old digest
      // rests on the TableChange knowing the record before it changes.
      change.Touch(group);
      // The digest is copied with truncation to the field's size.
      snprintf(group->PasswordDigest, sizeof group->PasswordDigest, "%s", body.PasswordDigest);
      if (!change.Save(g.szGatePin)) outcome = NotSaved();
    }
  }
  return Answer(g, s, head, outcome);
}

int ModifyGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head,
              const GroupRequestBody& body) {
  Outcome outcome;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    GroupRecord* group = FindGroup(t.GroupList, body.GroupCode);
    if (group == nullptr) {
      outcome = NoGroup();
    } else {
      TableChange<GroupRecord> change(t, t.GroupList, kGroupTableId);
      change.Touch(group);
      *group = RecordOf(body);
      if (!change.Save(g.szGatePin)) outcome = NotSaved();
    }
  }
  return Answer(g, s, head, outcome);
}

int QryGrpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const GroupRequestBody& body) {
  std::string lines;
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const RightTableSet& t = g.RightTableSet;
    if (FindGroup(t.GroupList, body.GroupCode) == nullptr) {
      // The shared lock is released before answering, keeping the rule that no reply is sent under
      // a table lock.
      lock.unlock();
      return Answer(g, s, head, NoGroup());
    }
    for (const GroupRightRecord* r : t.GroupRightList) {
      if (!CodesEqual(r->GroupCode, body.GroupCode)) continue;
      char line[kGroupRightLineLen];
      // A right that fails to encode is skipped silently; the reply simply holds one line fewer.
      if (EncodeRecord(*r, kGroupRightRecordOut, line, sizeof line) != 1) continue;
      // Each line is exactly kGroupRightLineLen bytes, so n rights give 43·n bytes. A group with
      // no rights answers with empty data.
      lines.append(line, sizeof line);
    }
  }
  return SendLocalData(g, s, "E7", head, lines);
}

int AddGrpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const GroupRequestBody& body) {
  const GroupRightRecord right = RightOf(body);
  Outcome outcome;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    if (FindGroup(t.GroupList, body.GroupCode) == nullptr) {
      outcome = NoGroup();
    } else {
      bool held = false;
      // A stored right blocks the new one when its type is "**" or equal to the new type. A stored
      // "**" blocks adding "05", but a stored "05" does not block adding "**".
      for (const GroupRightRecord* r : t.GroupRightList) {
        if (SameService(*r, right) &&
            (IsAllTypes(r->ServiceType) || Same(r->ServiceType, right.ServiceType, kTypeLen))) {
          held = true;
          break;
        }
      }
      if (held) {
        outcome = {retcode::kGroupRightExists, GBK(group_note::kRightExists)};
      } else {
        TableChange<GroupRightRecord> change(t, t.GroupRightList, kGroupRightTableId);
        // A right for every type takes the place of the specific ones.
        if (IsAllTypes(right.ServiceType)) {
          // The specific-type rights are removed in the same change as the Add, so one Save stores
          // both the removal and the new "**" right.
          change.RemoveIf([&right](const GroupRightRecord& r) { return SameService(r, right); });
        }
        if (!change.Add(std::make_unique<GroupRightRecord>(right)) || !change.Save(g.szGatePin)) {
          outcome = NotSaved();
        }
      }
    }
  }
  return Answer(g, s, head, outcome);
}

int DelGrpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const GroupRequestBody& body) {
  const GroupRightRecord right = RightOf(body);
  Outcome outcome;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    // The lookup matches the type exactly, so withdrawing "**" needs a stored "**" right; it does
    // not withdraw specific types.
    const Position found = FindGroupRight(t.GroupRightList, right);
    // The group check comes first in the answer, so a missing group gives E009 even when a
    // matching right is found.
    if (FindGroup(t.GroupList, body.GroupCode) == nullptr) {
      outcome = NoGroup();
    } else if (found == nullptr) {
      outcome = {retcode::kNoSuchRight, GBK(group_note::kNoSuchRight)};
    } else {
      // The operators' rights that came from this one go first.
      const bool every_type = IsAllTypes(right.ServiceType);
      bool stored =
          RemoveAndSave(g, t.UserRightList, kUserRightTableId, [&](const UserRightRecord& r) {
            return CodesEqual(r.GroupCode, right.GroupCode) &&
                   Same(r.ServiceDomain, right.ServiceDomain, kNameLen) &&
                   Same(r.ServiceName, right.ServiceName, kNameLen) &&
                   (every_type || Same(r.ServiceType, right.ServiceType, kTypeLen));
          });
      if (stored) {
        TableChange<GroupRightRecord> change(t, t.GroupRightList, kGroupRightTableId);
        // `found` came from GroupRightList, which the preceding removal from UserRightList does
        // not touch, so the position still names the right.
        stored = change.Remove(found) && change.Save(g.szGatePin);
      }
      if (!stored) outcome = NotSaved();
    }
  }
  return Answer(g, s, head, outcome);
}

int QryGrp(ServicesContext& g, SessionRecord& s, const ReqHead& head,
           const GroupRequestBody& /*body*/) {
  std::string lines;
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    // Groups are listed in table order under the shared lock.
    for (const GroupRecord* r : g.RightTableSet.GroupList) {
      GroupRecord shown = *r;
      // Only the copy is blanked; the stored record keeps its digest.
      shown.PasswordDigest[0] = '\0';  // sent as spaces
      char line[kGroupLineLen];
      // A group that fails to encode is left out of the reply.
      if (EncodeRecord(shown, kGroupRecordOut, line, sizeof line) != 1) continue;
      lines.append(line, sizeof line);
    }
  }
  return SendLocalData(g, s, "E7", head, lines);
}

}  // namespace veld
