// What the files of the operator services share: the handlers of the service types (one
// file each for users, service rights, file-transfer rights and information), the answer a
// handler decides under the table lock and sends after releasing it, the code comparisons,
// and ListSnapshot, which undoes removals from a table list whose save failed.
// Session thread only; each helper names the lock it needs.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "base/typed_list.h"
#include "config/permission_tables.h"
#include "services/local_dispatch.h"
#include "wire/message_records.h"
#include "wire/service_records.h"
#include "wire/table_records.h"

namespace veld {

struct ServicesContext;
struct SessionRecord;

// A status answer: RETCODE and its Note (GBK), decided while the tables are locked.
struct Answer {
  const char* code = retcode::kOk;
  std::string note;
};

// Answer{code, GBK note}.
Answer Refusal(const char* code, const char* note_gbk);

// SendAnswer: the "E7" status reply of `answer` to `head`. Returns 1 (the session goes on).
int SendAnswer(ServicesContext& g, SessionRecord& s, const ReqHead& head, const Answer& answer);

// Whether a data reply carries the request's TransId and ClientTransId or empty ones.
enum class ReplyIds { kCopied, kEmpty };

// SendDataReply: `msgtype` with a reply header copying the request's ServiceDomain,
// ServiceName and ServiceType (and its ids per `ids`), RETCODE "0000", DataSize of `data`,
// SigFlag '0', an empty Note, then `data`; built in s.DesOutBuf and sent with
// SendToClient. Returns the send result; 0 also when the buffer cannot hold the frame.
int SendDataReply(ServicesContext& g, SessionRecord& s, const char* msgtype, const ReqHead& request,
                  ReplyIds ids, const std::string& data);

// AppendRecord: `record` in its fixed-width wire form (`len` bytes under `out`) at the end
// of `data`.
template <class Record>
void AppendRecord(std::string* data, const Record& record, const FieldDesc* out, size_t len) {
  const size_t at = data->size();
  data->resize(at + len, ' ');
  EncodeRecord(record, out, data->data() + at, len);
}

// A user record as a reply shows it: the stored password digest, a password equivalent,
// is replaced by spaces.
UserRecord WithoutDigest(const UserRecord& user);

// SamePadded8: the first 8 characters of `a` and `b`, each padded with spaces, are the same
// bytes (case counts). For the checks that compare codes exactly.
bool SamePadded8(const char* a, const char* b);

// SameText: the first `width` characters of two fixed-width texts are equal.
bool SameText(const char* a, const char* b, size_t width);

// Trimmed: `text` without the spaces and tabs at both ends.
std::string Trimmed(const char* text);

// LeaderTarget: the checks most services begin with, in this order: the session is a group
// leader ("E001" "该操作员无此权限!"), the user `user_code` exists ("E004" "该用户不存在!")
// and belongs to the leader's group ("E001"). Returns the user, or null with the refusal in
// *refusal. REQUIRES: rightTableLock held (shared is enough) while the user is used.
UserRecord* LeaderTarget(ServicesContext& g, const SessionRecord& s, const char* user_code,
                         Answer* refusal);

// SaveTable: saves table `id` under the PIN; true when the file now holds the list.
// REQUIRES: rightTableLock held exclusively.
bool SaveTable(ServicesContext& g, TableId id);

// ListSnapshot: the records of a table list in their order, taken before records are
// removed. Restore puts the list back as it was (for a change whose save failed); Commit
// deletes the records the list no longer holds (the change was stored). Records added
// after the snapshot are not its concern. REQUIRES: rightTableLock held exclusively from
// the snapshot to Restore or Commit.
template <class T>
class ListSnapshot {
 public:
  explicit ListSnapshot(TypedList<T>& list) : list_(list), records_(list.begin(), list.end()) {}
  ListSnapshot(const ListSnapshot&) = delete;
  ListSnapshot& operator=(const ListSnapshot&) = delete;

  void Restore() {
    list_.RemoveAll(0);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) list_.AddHead(*it);
  }
  void Commit() {
    const std::unordered_set<T*> kept(list_.begin(), list_.end());
    for (T* record : records_) {
      if (kept.count(record) == 0) delete record;
    }
    records_.clear();
  }

 private:
  TypedList<T>& list_;
  std::vector<T*> records_;
};

// RemoveFirst / RemoveAllOf: take matching records out of `list` without deleting them
// (a ListSnapshot taken before owns them until Commit). Return the number removed.
template <class T, class Match>
int RemoveFirst(TypedList<T>& list, Match match) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (match(*it)) {
      list.RemoveAt(it.position());
      return 1;
    }
  }
  return 0;
}
template <class T, class Match>
int RemoveAllOf(TypedList<T>& list, Match match) {
  int removed = 0;
  while (RemoveFirst(list, match) == 1) ++removed;
  return removed;
}

// The handlers, one per service type; each answers the client itself and returns 1 to keep
// the session (QryCertInfo: 0 after its "E008" refusals).

// Users (operator_manager_users.cc).
int QryUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head, const OperatorRecord& body);
int AddUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head, const OperatorRecord& body);
int DelUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head, const OperatorRecord& body);
int QryGroupUsr(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const OperatorRecord& body);
int ModifyUsrPwd(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                 const OperatorRecord& body);

// Service rights (operator_manager_rights.cc).
int AddUsrRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const OperatorRecord& body);
int DelUsrRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                const OperatorRecord& body);
int ModifyUsrRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const OperatorRecord& body);

// File-transfer rights (operator_manager_ftp.cc).
int QryUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const OperatorRecord& body);
int AddUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& wanted);
int DelUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                   const FtpRightRecord& wanted);
int ModifyUsrFtpRight(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                      const FtpRightRecord& wanted, const FtpRightRecord& old);

// Information (operator_manager_info.cc).
int QryGateInfo(ServicesContext& g, SessionRecord& s, const ReqHead& head);
int QryCertInfo(ServicesContext& g, SessionRecord& s, const ReqHead& head);
int QryMailBox(ServicesContext& g, SessionRecord& s, const ReqHead& head);
int QryServiceList(ServicesContext& g, SessionRecord& s, const ReqHead& head);

}  // namespace veld
