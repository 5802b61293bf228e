// The user services of operator management: "00" QryUsr, "03" AddUsr, "04" DelUsr, "07"
// QryGroupUsr and "08" ModifyUsrPwd.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/gate_log.h"
#include "config/right_search.h"
#include "platform/text_encoding.h"
#include "services/hall_requests.h"
#include "services/local_dispatch.h"
#include "services/operator_manager.h"
#include "services/operator_manager_parts.h"
#include "services/services_context.h"
#include "services/session_record.h"

namespace veld {
namespace {

// Tells every open session that logged in as the user `user_code` (operators and registered
// services) to end. The session-table lock is taken here: the caller must hold no table lock.
void EndSessionsOf(ServicesContext& g, const char* user_code) {
  std::lock_guard<std::mutex> guard(g.sessionTableLock);
  for (SessionRecord* r : g.PtrThreadList) {
    if (r == nullptr) continue;
    const int32_t kind = r->kind;
    if ((kind == kKindOperator || kind == kKindService) && CodesEqual(r->user_code, user_code)) {
      r->ssl_status.store(kSslWait);
    }
  }
}

// Removes `user_code`'s record, service rights and file-transfer rights and saves the three
// tables (the file-transfer and service rights first, so that a failure part-way never
// leaves rights on disk without their user). When a save fails, everything is put back,
// the tables already saved are written again, and false is returned.
// REQUIRES: rightTableLock held exclusively.
bool DeleteUserRecords(ServicesContext& g, const char* user_code) {
  RightTableSet& t = g.RightTableSet;
  ListSnapshot<FtpRightRecord> ftp(t.UserFtpRightList);
  ListSnapshot<UserRightRecord> rights(t.UserRightList);
  ListSnapshot<UserRecord> users(t.UserList);
  RemoveAllOf(t.UserFtpRightList,
              [user_code](const FtpRightRecord* r) { return CodesEqual(r->Code, user_code); });
  RemoveAllOf(t.UserRightList,
              [user_code](const UserRightRecord* r) { return CodesEqual(r->UserCode, user_code); });
  if (RemoveFirst(t.UserList, [user_code](const UserRecord* r) {
        return CodesEqual(r->UserCode, user_code);
      }) != 1) {
    ftp.Restore();
    rights.Restore();
    return false;
  }
  const TableId order[] = {kUserFtpRightTableId, kUserRightTableId, kUserTableId};
  for (size_t saved = 0; saved < 3; ++saved) {
    if (SaveTable(g, order[saved])) continue;
    ftp.Restore();
    rights.Restore();
    users.Restore();
    for (size_t i = 0; i < saved; ++i) {
      if (!SaveTable(g, order[i])) {
        GateLog(g.log, "DelUsr: table %d could not be written back after a failed save\r\n",
                static_cast<int>(order[i]));
      }
    }
    return false;
  }
  ftp.Commit();
  rights.Commit();
  users.Commit();
  return true;
}

}  // namespace

int QryUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head, const OperatorRecord& body) {
  Answer refusal;
  std::string data;
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const UserRecord* user = FindUser(g.RightTableSet.UserList, body.UserCode);
    if (user == nullptr) {
      refusal = Refusal(retcode::kExists, GBK(operator_note::kNoUser));
    } else if (s.kind != kKindGateAdmin &&
               (!CodesEqual(user->GroupCode, s.group_code) ||
                (s.kind == kKindOperator && !CodesEqual(user->UserCode, s.user_code)))) {
      refusal = Refusal(retcode::kNoRight, GBK(operator_note::kNoRight));
    } else {
      AppendRecord(&data, WithoutDigest(*user), kUserRecordOut, kUserTableLen);
    }
  }
  if (data.empty()) return SendAnswer(g, s, head, refusal);
  SendDataReply(g, s, "F1", head, ReplyIds::kEmpty, data);
  return 1;
}

int AddUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head, const OperatorRecord& body) {
  Answer answer;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    if (s.kind != kKindGroupLeader || !CodesEqual(body.GroupCode, s.user_code)) {
      answer = Refusal(retcode::kNoRight, GBK(operator_note::kNoRight));
    } else if (CodesEqual(body.UserCode, g.szGateUser)) {
      answer = Refusal(retcode::kExists, GBK(operator_note::kGateUserCode));
    } else if (FindGroup(t.GroupList, body.UserCode) != nullptr ||
               FindUser(t.UserList, body.UserCode) != nullptr) {
      answer = Refusal(retcode::kExists, GBK(operator_note::kUserExists));
    } else {
      auto user = std::make_unique<UserRecord>();
      snprintf(user->Name, sizeof user->Name, "%s", body.Name);
      snprintf(user->GroupCode, sizeof user->GroupCode, "%s", body.GroupCode);
      snprintf(user->UserCode, sizeof user->UserCode, "%s", body.UserCode);
      snprintf(user->Field4, sizeof user->Field4, "%s", body.Field4);
      snprintf(user->PasswordDigest, sizeof user->PasswordDigest, "%s", body.PasswordDigest);
      snprintf(user->Field6, sizeof user->Field6, "%s", body.Field6);
      snprintf(user->Field7, sizeof user->Field7, "%s", body.Field7);
      snprintf(user->Field8, sizeof user->Field8, "%s", body.Field8);
      user->Field9 = body.Field9;
      // AddUser saves the table and takes the record out again when the save fails.
      if (AddUser(t, user.get(), 1) < 0) {
        answer = Refusal(retcode::kAddFailed, GBK(operator_note::kAddUserFailed));
      } else {
        user.release();  // the list owns it now
      }
    }
  }
  return SendAnswer(g, s, head, answer);
}

int DelUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head, const OperatorRecord& body) {
  Answer refusal;
  UserRecord target{};
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const UserRecord* user = LeaderTarget(g, s, body.UserCode, &refusal);
    if (user == nullptr) return SendAnswer(g, s, head, refusal);
    target = *user;
  }
  // The business hall first: when it refuses, nothing is deleted here. No table lock is
  // held while the central server answers.
  std::string error;
  if (DelYYTUsr(g, s, YYTBodyFor(g, s, target, yyt_op::kDelUser), &error) < 0) {
    return SendAnswer(g, s, head, Refusal(retcode::kNoRight, error.c_str()));
  }
  Answer answer;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    if (!DeleteUserRecords(g, target.UserCode)) {
      answer = Refusal(retcode::kDeleteFailed, GBK(operator_note::kDeleteUserFailed));
    }
  }
  // A deleted account keeps no access: every session it has open ends.
  if (strcmp(answer.code, retcode::kOk) == 0) EndSessionsOf(g, target.UserCode);
  return SendAnswer(g, s, head, answer);
}

int QryGroupUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const OperatorRecord& body) {
  if (s.kind == kKindOperator) {
    return SendAnswer(g, s, head, Refusal(retcode::kNoRight, GBK(note::kLeaderOnly)));
  }
  // The gate administrator names the group; it stays the session's group for later requests.
  if (s.kind == kKindGateAdmin) {
    snprintf(s.group_code, sizeof s.group_code, "%s", body.GroupCode);
  }
  std::string data;
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    int pos = kSearchStart;
    while (const UserRecord* user = NextUserOfGroup(g.RightTableSet.UserList, s.group_code, &pos)) {
      AppendRecord(&data, WithoutDigest(*user), kUserRecordOut, kUserTableLen);
    }
  }
  SendDataReply(g, s, "E7", head, ReplyIds::kCopied, data);
  return 1;
}

int ModifyUsrPwd(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                 const OperatorRecord& body) {
  constexpr size_t kDigestLen = 32;
  if (!CodesEqual(body.UserCode, s.user_code)) {
    return SendAnswer(g, s, head, Refusal(retcode::kNoRight, GBK(operator_note::kNoRight)));
  }
  UserRecord user{};
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const UserRecord* found = FindUser(g.RightTableSet.UserList, body.UserCode);
    if (found == nullptr) {
      return SendAnswer(g, s, head, Refusal(retcode::kNoUser, GBK(operator_note::kNoUser)));
    }
    user = *found;
  }
  if (memcmp(body.OldPasswordDigest, user.PasswordDigest, kDigestLen) != 0) {
    return SendAnswer(g, s, head, Refusal(retcode::kOldPassword, GBK(operator_note::kOldPassword)));
  }
  // The business hall learns the new password before it is stored here.
  YYTManageBody hall = YYTBodyFor(g, s, user, yyt_op::kModifyPassword);
  snprintf(hall.PasswordDigest, sizeof hall.PasswordDigest, "%-32s", body.NewPasswordDigest);
  std::string error;
  if (ModifyYYTUsrPwd(g, s, hall, &error) < 0) {
    return SendAnswer(g, s, head, Refusal(retcode::kNoRight, error.c_str()));
  }
  Answer answer;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    UserRecord* stored = FindUser(g.RightTableSet.UserList, body.UserCode);
    if (stored == nullptr) {
      answer = Refusal(retcode::kNoUser, GBK(operator_note::kNoUser));
    } else if (memcmp(stored->PasswordDigest, user.PasswordDigest, kDigestLen) != 0) {
      // Changed by another session meanwhile: the old password no longer holds.
      answer = Refusal(retcode::kOldPassword, GBK(operator_note::kOldPassword));
    } else {
      char previous[sizeof stored->PasswordDigest];
      memcpy(previous, stored->PasswordDigest, sizeof previous);
      snprintf(stored->PasswordDigest, sizeof stored->PasswordDigest, "%.32s",
               body.NewPasswordDigest);
      if (!SaveTable(g, kUserTableId)) {
        memcpy(stored->PasswordDigest, previous, sizeof previous);
        answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
      }
    }
  }
  return SendAnswer(g, s, head, answer);
}

}  // namespace veld
