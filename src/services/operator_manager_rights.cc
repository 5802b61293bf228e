// The service-right services of operator management: "09" AddUsrRight, "10" DelUsrRight
// and "12" ModifyUsrRight. A right that belongs to the online business hall is not kept
// here: granting or withdrawing it is forwarded to the central server.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/hall_rights.h"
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

constexpr char kAllTypes[] = "**";

// The right the request names, granted by the session's group leader.
UserRightRecord RequestedRight(const SessionRecord& s, const OperatorRecord& body) {
  // Value-initialized, so fields not set below start as zero. GroupCode comes from the session's
  // user code formatted "%-8.8s": cut at eight characters and space-padded to eight, so "ab"
  // becomes "ab" plus six spaces.
  UserRightRecord right{};
  snprintf(right.GroupCode, sizeof right.GroupCode, "%-8.8s", s.user_code);
  snprintf(right.UserCode, sizeof right.UserCode, "%s", body.UserCode);
  snprintf(right.ServiceDomain, sizeof right.ServiceDomain, "%s", body.ServiceDomain);
  snprintf(right.ServiceName, sizeof right.ServiceName, "%s", body.ServiceName);
  snprintf(right.ServiceType, sizeof right.ServiceType, "%s", body.ServiceType);
  snprintf(right.RightText, sizeof right.RightText, "%s", body.RightText);
  right.RightKind = body.RightKind;
  return right;
}

// The same service and kind: domain, name, type and right kind.
bool SameService(const UserRightRecord& a, const UserRightRecord& b) {
  // SameText compares 16 characters of domain and name and 2 of type. RightText and both codes
  // take no part, so two rights that differ only in their text count as the same service.
  return SameText(a.ServiceDomain, b.ServiceDomain, 16) &&
         SameText(a.ServiceName, b.ServiceName, 16) && SameText(a.ServiceType, b.ServiceType, 2) &&
         a.RightKind == b.RightKind;
}

// A group right of `group_code` for the same domain, name and kind, whose type is "**" or
// the requested one. REQUIRES: rightTableLock held.
bool GroupCovers(const RightTableSet& t, const char* group_code, const UserRightRecord& right) {
  // pos starts at kSearchStart and carries the search position between calls, so each group right
  // of group_code is visited once; the first match ends the walk.
  int pos = kSearchStart;
  while (const GroupRightRecord* r = NextByFirstCode(t.GroupRightList, group_code, &pos)) {
    if (SameText(r->ServiceDomain, right.ServiceDomain, 16) &&
        SameText(r->ServiceName, right.ServiceName, 16) && r->RightKind == right.RightKind &&
        (SameText(r->ServiceType, kAllTypes, 2) ||
         SameText(r->ServiceType, right.ServiceType, 2))) {
      return true;
    }
  }
  return false;
}

// The business-hall body of a right's request for `user`.
YYTManageBody HallBody(const ServicesContext& g, const SessionRecord& s, const UserRecord& user,
                       const UserRightRecord& right, char operation) {
  // Starts from YYTBodyFor's body for the user and operation, then space-pads domain and name to
  // 16 characters and the type to 2, e.g. type "A" becomes "A ".
  YYTManageBody body = YYTBodyFor(g, s, user, operation);
  snprintf(body.ServiceDomain, sizeof body.ServiceDomain, "%-16s", right.ServiceDomain);
  snprintf(body.ServiceName, sizeof body.ServiceName, "%-16s", right.ServiceName);
  snprintf(body.ServiceType, sizeof body.ServiceType, "%-2s", right.ServiceType);
  body.RightKind = right.RightKind;
  return body;
}

// The answer of a forwarded change: "0000", or "E001" with the business hall's text.
Answer HallAnswer(int result, const std::string& error) {
  // Only a negative result refuses; zero or any positive result from the business hall call gives
  // a default Answer.
  return result < 0 ? Refusal(retcode::kNoRight, error.c_str()) : Answer{};
}

}  // namespace

int AddUsrRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const OperatorRecord& body) {
  const UserRightRecord right = RequestedRight(s, body);
  Answer answer;
  bool hall = false;
  UserRecord target{};
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    // On nullptr, answer keeps the refusal LeaderTarget wrote into it.
    const UserRecord* user = LeaderTarget(g, s, body.UserCode, &answer);
    if (user == nullptr) {
      // refused
    } else if (!GroupCovers(t, user->GroupCode, right)) {
      answer = Refusal(retcode::kNoRight, GBK(operator_note::kNoRight));
    } else if (IsWsyytRight(t.PtrWsyytQxList, right) == 1) {
      hall = true;
      // The user is copied because the pointer is not used once the lock is released, and the
      // forwarding below runs without it.
      target = *user;
    } else {
      bool exists = false;
      int pos = kSearchStart;
      // The walk does not stop at a match; exists ends true if any right of the user has the same
      // service and kind.
      while (const UserRightRecord* r = NextRightOfUser(t.UserRightList, right.UserCode, &pos)) {
        if (SameService(*r, right)) exists = true;
      }
      if (exists) {
        answer = Refusal(retcode::kExists, GBK(operator_note::kRightExists));
      } else {
        // The unique_ptr keeps ownership until the list has taken the record and the table is
        // saved; on either failure the record is freed when added leaves scope.
        auto added = std::make_unique<UserRightRecord>(right);
        if (t.UserRightList.AddHead(added.get()) < 0) {
          answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
        } else if (!SaveTable(g, kUserRightTableId)) {
          // Takes back out the record just added at the head, so the list matches the table on
          // disk before added frees it.
          t.UserRightList.RemoveHead(0);
          answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
        } else {
          added.release();  // the list owns it now
        }
      }
    }
  }
  // Runs after the lock scope closes, so no table lock is held while the central server answers.
  if (hall) {
    // Kept by the central server only; the local table is not changed.
    YYTManageBody request = HallBody(g, s, target, right, yyt_op::kAddRight);
    // Only the add request carries the user's password digest, space-padded to 32 characters.
    snprintf(request.PasswordDigest, sizeof request.PasswordDigest, "%-32s", target.PasswordDigest);
    std::string error;
    answer = HallAnswer(AddYYTRight(g, s, request, &error), error);
  }
  return SendAnswer(g, s, head, answer);
}

int DelUsrRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const OperatorRecord& body) {
  UserRightRecord key = RequestedRight(s, body);
  // GroupCode is taken from the request instead of the session, but SameService ignores it;
  // matching is by user code and service only. Unlike AddUsrRight, no group-right coverage is
  // checked.
  snprintf(key.GroupCode, sizeof key.GroupCode, "%s", body.GroupCode);
  Answer answer;
  bool hall = false;
  UserRecord target{};
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    const UserRecord* user = LeaderTarget(g, s, body.UserCode, &answer);
    if (user == nullptr) {
      // refused
    } else if (IsWsyytRight(t.PtrWsyytQxList, key) == 1) {
      hall = true;
      target = *user;
    } else {
      // The snapshot lets Restore put the list back when the save fails; Commit keeps the removal.
      ListSnapshot<UserRightRecord> before(t.UserRightList);
      const char* code = user->UserCode;
      // Any removal count other than exactly 1 is answered as a right that does not exist.
      if (RemoveFirst(t.UserRightList, [&](const UserRightRecord* r) {
            return CodesEqual(r->UserCode, code) && SameService(*r, key);
          }) != 1) {
        answer = Refusal(retcode::kNoSuchRight, GBK(operator_note::kNoSuchRight));
      } else if (!SaveTable(g, kUserRightTableId)) {
        before.Restore();
        answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
      } else {
        before.Commit();
      }
    }
  }
  if (hall) {
    std::string error;
    answer = HallAnswer(DelYYTRight(g, s, HallBody(g, s, target, key, yyt_op::kDelRight), &error),
                        error);
  }
  return SendAnswer(g, s, head, answer);
}

int ModifyUsrRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const OperatorRecord& body) {
  const UserRightRecord key = RequestedRight(s, body);
  Answer answer;
  {
    std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
    RightTableSet& t = g.RightTableSet;
    const UserRecord* user = LeaderTarget(g, s, body.UserCode, &answer);
    UserRightRecord* found = nullptr;
    if (user != nullptr) {
      int pos = kSearchStart;
      // Takes the first right of the user with the same service and kind. ModifyUsrRight never
      // forwards to the business hall, whatever IsWsyytRight would say.
      while (UserRightRecord* r = NextRightOfUser(t.UserRightList, user->UserCode, &pos)) {
        if (SameService(*r, key)) {
          found = r;
          break;
        }
      }
      if (found == nullptr)
        answer = Refusal(retcode::kNoSuchRight, GBK(operator_note::kNoSuchRight));
    }
    if (found != nullptr) {
      // The old text is kept so that a failed save leaves the record as it was. Only the first
      // three characters of the new text are stored.
      char previous[sizeof found->RightText];
      memcpy(previous, found->RightText, sizeof previous);
      snprintf(found->RightText, sizeof found->RightText, "%.3s", key.RightText);
      if (!SaveTable(g, kUserRightTableId)) {
        memcpy(found->RightText, previous, sizeof previous);
        answer = Refusal(retcode::kConfig, GBK(operator_note::kSaveFailed));
      }
    }
  }
  // With no refusal set, answer stays the default Answer; a null user sends LeaderTarget's
  // refusal.
  return SendAnswer(g, s, head, answer);
}

}  // namespace veld
