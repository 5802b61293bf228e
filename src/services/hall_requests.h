// Business-hall management requests: the operator services mirror a deleted user, a changed
// password and a granted or withdrawn business-hall right to the central server, and list
// an operator's business-hall rights as the server knows them. Each request is a blocking
// exchange on the session's own server link (s.ssl): a fresh transaction id ("22"), then
// the request ("40", KESTRA / VELD_MANAGER / "08", a 343-byte YYTManageBody). While an
// answer is awaited, every other server frame goes to the client through
// g.relayServerFrame, as the relay loop would hand it on. A failed exchange leaves the
// link unusable: the session is told to end (ssl_status kSslWait) after its reply.
// Session thread only; no table lock is held across an exchange.
#pragma once

#include <string>
#include <vector>

#include "wire/hall_records.h"
#include "wire/message_records.h"
#include "wire/service_records.h"
#include "wire/table_records.h"

namespace veld {

class FzxyBuf;
struct ServicesContext;
struct SessionRecord;

// Note text (UTF-8) of a request on a session whose server link is not up (the local
// console before its server logon, for example), answered "E001".
inline constexpr char kHallLinkDown[] = "与中心服务器的连接尚未建立!";

// Field 7 of YYTManageBody: which request the body carries.
namespace yyt_op {
inline constexpr char kQuery = '0';
inline constexpr char kAddRight = '1';
inline constexpr char kDelRight = '2';
inline constexpr char kModifyPassword = '3';
inline constexpr char kDelUser = '5';
}  // namespace yyt_op

// YYTBodyFor: the body fields every request carries: the gate user, `user`'s code, its
// 10-character and 40-character fields, field 6 '1', field 7 `operation` and the acting
// user s.user_code. The caller adds the digest and the right where its request has them.
YYTManageBody YYTBodyFor(const ServicesContext& g, const SessionRecord& s, const UserRecord& user,
                         char operation);

// ApplyTransId: asks the server for a transaction id of `service_domain` /
// `service_name` / `service_type` for the session s.session_id. Returns 1 with the
// answer in *reply (RETCODE "0000"); 0 with the GBK reason in *error: the link is not up,
// the request could not be sent or the answer not received, or the server refused
// ("申请TransId失败[code-message]!").
int ApplyTransId(ServicesContext& g, SessionRecord& s, TransAnswer* reply, const char* service_type,
                 const char* service_name, const char* service_domain, std::string* error);

// PrepareYYTRequest: ApplyTransId for KESTRA / `service_name` / `service_type`, then the
// request header: the TransId and SigFlag of the answer, ClientTransId "1000000001",
// UserId the gate user, OperatorId s.user_code, DataSize 343, an empty Note.
// Returns 1, or 0 with ApplyTransId's reason in *error.
int PrepareYYTRequest(ServicesContext& g, SessionRecord& s, const char* service_name,
                      const char* service_type, ReqHead* head, std::string* error);

// DelYYTUsr, ModifyYYTUsrPwd, AddYYTRight, DelYYTRight: send `body` and read the answer.
// Return 0 when the server did it (RETCODE "0000" and a first item with result code 0);
// -1 with the GBK reason in *error otherwise (the request's own texts, e.g.
// "DelYYTUsr:<transaction-id reason>", "DelYYTUsr失败[code-note]!", "DelYYTUsr[code-message]!").
int DelYYTUsr(ServicesContext& g, SessionRecord& s, const YYTManageBody& body, std::string* error);
int ModifyYYTUsrPwd(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                    std::string* error);
int AddYYTRight(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                std::string* error);
int DelYYTRight(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                std::string* error);

// The requests above, for the decoding of their answers.
enum class HallRequest { kDelUser, kModifyPassword, kAddRight, kDelRight, kQuery };

// ReadHallItems: the WSYYT_REP items of the answer to `request` in `frame`, a whole server
// frame (prefix, MSGTYPE, the reply header `answer`, the 96-byte items from offset 137),
// decoded as the requests read them once RETCODE is "0000". A change needs a DataSize of at
// least one item and a first item in the frame whose result code is 0: that item is
// appended and 1 returned. The query reads DataSize / 96 items (none for a DataSize that is
// 0 or not nine digits; one that is no multiple of 96 is refused), each inside the frame,
// the first with result code 0: they are appended and their count returned. -1 with the
// GBK reason in *error (nothing appended) otherwise. No state; any thread.
int ReadHallItems(HallRequest request, FzxyBuf& frame, const AnsHead& answer,
                  std::vector<WSYYT_REP>* items, std::string* error);

// CheckTransAnswer: the transaction-id answer in `frame` (a whole server frame), taken
// when it decodes and its RETCODE is "0000": 1 with it in *reply; else 0 with the GBK
// reason in *error ("申请TransId失败[code-message]!" for a refusal).
int CheckTransAnswer(FzxyBuf& frame, TransAnswer* reply, std::string* error);

// QryYYTRight: sends the query `body` and appends the answer's items to *items. Returns the
// number of items (0 for a DataSize of 0); -1 with the GBK reason in *error when the
// exchange fails, RETCODE is not "0000", the data is not whole 96-byte items or runs past
// the frame, or the first item's result code is not 0.
int QryYYTRight(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                std::vector<WSYYT_REP>* items, std::string* error);

// QueryWsyytQxFromSvr: the operator service "11": the business-hall rights of the operator
// named in `body` as the server lists them (a failed query is logged and left out),
// followed by his local service rights, as 54-byte right records in an "F1" reply. An
// operator (kind 0) may ask about himself only ("E001"); an unknown operator gets "E002".
// Returns 1.
int QueryWsyytQxFromSvr(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                        const OperatorRecord& body);

}  // namespace veld
