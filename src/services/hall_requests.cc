/*
 * Carries out the business-hall requests sent over the session's server link, and answers the
 * operator-rights query that merges their result with local rights. Each request first asks the
 * server for a transaction id (ApplyTransId, a "22" frame). PrepareYYTRequest then fills a request
 * header with that id, and Request sends a "40" frame with the header and a YYTManageBody and
 * waits for the "41" answer with the same TransId. Frames that arrive meanwhile are relayed to the
 * client through relayServerFrame. ReadHallItems checks the answer's items. Every exchange uses
 * s.SslOutBuf and s.SslInBuf on the session's own thread, and any failed exchange marks the
 * session to end.
 */
#include "services/hall_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "base/gate_log.h"
#include "config/right_search.h"
#include "link/gate_logon.h"
#include "link/server_link.h"
#include "platform/text_encoding.h"
#include "services/local_dispatch.h"
#include "services/operator_manager.h"
#include "services/operator_manager_parts.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "wire/frame_layout.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

// The service domain of every transaction-id query and request header built here; kName and kType
// go with it.
constexpr char kDomain[] = "KESTRA";
constexpr char kName[] = "VELD_MANAGER";
constexpr char kType[] = "08";
// Written into the ClientTransId field of every request header PrepareYYTRequest builds.
constexpr char kClientTransId[] = "1000000001";

// The texts of one request (UTF-8; each "%s" pair takes the code and the message).
struct RequestTexts {
  const char* name;         // prefix of the transaction-id and buffer-read texts
  const char* send_failed;  // the request could not be sent
  const char* recv_failed;  // its answer could not be received
  const char* refused;      // RETCODE other than "0000"
  const char* result;       // the first item's result code is not 0
};

// One text set for each request kind; TextsOf picks the set, and Request and ReadHallItems fill
// them.
constexpr RequestTexts kDelUser = {"DelYYTUsr", "发送删除网上营业厅用户请求到服务器失败！",
                                   "从服务器接收删除网上营业厅用户应答失败！",
                                   "DelYYTUsr失败[%s-%s]!", "DelYYTUsr[%s-%s]!"};
constexpr RequestTexts kModifyPassword = {
    "ModifyYYTUsrPwd", "修改网上营业厅用户密码发送请求到服务器失败！",
    "从服务器接收修改网上营业厅用户密码应答失败！", "ModifyYYTUsrPwd失败[%s-%s]!",
    "ModifyYYTUsrPwd失败[%s-%s]!"};
constexpr RequestTexts kDelRight = {"DelYYTRight", "删除网上营业厅权限发送请求到服务器失败！",
                                    "从服务器接收删除网上营业厅权限应答失败！",
                                    "DelYYTRight失败[%s-%s]!", "DelYYTRight失败[%s-%s]!"};
constexpr RequestTexts kAddRight = {"AddYYTRight", "增加网上营业厅权限发送请求到服务器失败！",
                                    "从服务器接收增加网上营业厅权限应答失败！",
                                    "AddYYTRight失败[%s-%s]!", "AddYYTRight失败[%s-%s]!"};
constexpr RequestTexts kQuery = {"QryYYTRight", "查询网上营业厅权限发送请求到服务器失败！",
                                 "从服务器接收查询网上营业厅权限应答失败！",
                                 "QryYYTRight失败[%s-%s]!", "QryYYTRight失败-[%s-%s]!"};

// `format_utf8` in GBK with its "%s" filled by the GBK texts `a` and `b`, in order.
std::string Text(const char* format_utf8, const std::string& a, const std::string& b = "") {
  // Placeholders are replaced by string search rather than printf, so a '%' inside `a` or `b` is
  // inserted as it stands. The search resumes after each inserted text, so a "%s" inside `a` is
  // never filled with `b`.
  std::string out = platform::Utf8ToGbk(format_utf8);
  size_t at = 0;
  for (const std::string* arg : {&a, &b}) {
    at = out.find("%s", at);
    if (at == std::string::npos) break;
    out.replace(at, 2, *arg);
    at += arg->size();
  }
  return out;
}

std::string WithoutTrailingSpaces(const char* text) {
  std::string t = text;
  // For an all-space or empty text, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // whole string is erased.
  t.erase(t.find_last_not_of(' ') + 1);
  return t;
}

// A code as the texts show it: a numeric code as a number ("%04d", or "%4d" with
// `blank_padded`), any other code as it stands, so that a refusal never reads as 0000.
std::string CodeText(const char* code, bool blank_padded = false) {
  // For example, " 12 " gives "0012", or "  12" with `blank_padded`, while "E001" stays "E001".
  // Anything longer than nine digits is kept as text, so atoi never sees a number that overflows
  // int.
  const std::string trimmed = Trimmed(code);
  if (trimmed.empty() || trimmed.find_first_not_of("0123456789") != std::string::npos ||
      trimmed.size() > 9) {
    return trimmed;
  }
  char out[16];
  snprintf(out, sizeof out, blank_padded ? "%4d" : "%04d", atoi(trimmed.c_str()));
  return out;
}

// A result code's value; -1 when it is not a decimal number (which counts as not done).
int ResultValue(const char* code) {
  // For example, "0000" gives 0, "7" gives 7, and "" or "E1" gives -1.
  const std::string trimmed = Trimmed(code);
  if (trimmed.empty() || trimmed.size() > 9 ||
      trimmed.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return atoi(trimmed.c_str());
}

bool LinkUp(const SessionRecord& s) { return s.server_link_up && s.ssl != nullptr; }

// Business traffic the router hands to the client: replies, or requests for a service.
bool IsBusinessFrame(int32_t kind, const FrameView& view) {
  // A service session is handed requests for its service and every other session is handed
  // replies, so the four types checked depend on the session's kind.
  static constexpr const char* kReplies[] = {"41", "52", "56", "61"};
  static constexpr const char* kRequests[] = {"40", "50", "54", "60"};
  for (int i = 0; i < 4; ++i) {
    if (view.TypeIs(kind == kKindService ? kRequests[i] : kReplies[i])) return true;
  }
  return false;
}

enum class Exchanged { kAnswer, kSendFailed, kReceiveFailed };

// After a failed exchange the link may hold part of a frame: the session ends once the
// client has its reply.
void EndAfterReply(ServicesContext& g, SessionRecord& s) {
  GateLog(g.log, "Business-hall request: the server link failed, the session ends\r\n");
  s.ssl_status.store(kSslWait);
}

// Sends the frame in s.SslOutBuf, then reads frames into s.SslInBuf until `is_answer` takes
// one (left viewed in s.server_frame); the others go to the client.
Exchanged Exchange(ServicesContext& g, SessionRecord& s,
                   const std::function<bool(const FrameView&)>& is_answer) {
  // A failed send ends the exchange at once; nothing is read.
  if (!SendToKestra(g.link, s.ssl.get(), *s.SslOutBuf, s.ssl_idle_rounds)) {
    EndAfterReply(g, s);
    return Exchanged::kSendFailed;
  }
  for (;;) {
    SslHead plain{};
    if (!ReadServerFrame(g.link, s.ssl.get(), *s.SslInBuf, s.ssl_idle_rounds, &s.ssl_in_progress,
                         &s.ssl_received, true, &plain)) {
      EndAfterReply(g, s);
      return Exchanged::kReceiveFailed;
    }
    // server_frame views s.SslInBuf, so it is valid only until the next frame is read into that
    // buffer.
    s.server_frame = FrameView::OfServer(*s.SslInBuf, plain);
    if (is_answer(s.server_frame)) return Exchanged::kAnswer;
    // A frame that is not the answer is relayed to the client. A missing relay callback, or any
    // result other than 1, is treated like a failed receive.
    if (!g.relayServerFrame || g.relayServerFrame(s) != 1) {
      EndAfterReply(g, s);
      return Exchanged::kReceiveFailed;
    }
  }
}

// kQuery, and any value not listed, gets the query texts.
const RequestTexts& TextsOf(HallRequest request) {
  switch (request) {
    case HallRequest::kDelUser:
      return kDelUser;
    case HallRequest::kModifyPassword:
      return kModifyPassword;
    case HallRequest::kAddRight:
      return kAddRight;
    case HallRequest::kDelRight:
      return kDelRight;
    case HallRequest::kQuery:
      break;
  }
  return kQuery;
}

// Reads item `index` of the answer in `frame`. False when the frame ends before it.
bool ReadItem(FzxyBuf& frame, int64_t index, WSYYT_REP* item) {
  uint8_t wire[kWsyytRepLen];
  // Item `index` starts at kServerDataAt plus `index` whole items; item 2, for example, starts two
  // kWsyytRepLen widths past the data start.
  const int64_t at = frame::kServerDataAt + index * static_cast<int64_t>(kWsyytRepLen);
  const auto len = static_cast<int64_t>(kWsyytRepLen);
  return frame.GetSize() >= at + len && frame.FzxyToMemcpy(wire, at, len) == len &&
         DecodeRecord(wire, kWsyytRepLen, kWSYYT_REPIn, item) == 1;
}

// One request: transaction id, the "40" frame with `body`, the answer's header. Returns 1
// with the answer's header in *answer (RETCODE "0000"); -1 with the text in *error.
int Request(ServicesContext& g, SessionRecord& s, const RequestTexts& texts,
            const YYTManageBody& body, AnsHead* answer, std::string* error) {
  if (!LinkUp(s)) {
    *error = GBK(kHallLinkDown);
    return -1;
  }
  ReqHead head{};
  std::string reason;
  // PrepareYYTRequest performs the transaction-id exchange itself, so each request makes two round
  // trips over the link.
  if (PrepareYYTRequest(g, s, kName, kType, &head, &reason) != 1) {
    *error = std::string(texts.name) + ":" + reason;
    return -1;
  }
  uint8_t head_wire[kReqHeadLen];
  uint8_t body_wire[kYYTManageBodyLen];
  if (EncodeRecord(head, kReqHeadOut, head_wire, sizeof head_wire) != 1 ||
      EncodeRecord(body, kYYTManageBodyOut, body_wire, sizeof body_wire) != 1 ||
      !BuildKestraFrame(*s.SslOutBuf, "40", head_wire, body_wire, kYYTManageBodyLen)) {
    *error = platform::Utf8ToGbk(texts.send_failed);
    return -1;
  }
  // The id is copied, so the answer filter compares against a stable string; it matches a "41"
  // frame whose TransId equals it over 16 bytes.
  const std::string trans_id = head.TransId;
  const auto is_answer = [&trans_id](const FrameView& view) {
    return view.has_head() && view.TypeIs("41") && view.answer() != nullptr &&
           SameText(view.answer()->TransId, trans_id.c_str(), 16);
  };
  switch (Exchange(g, s, is_answer)) {
    case Exchanged::kSendFailed:
      *error = platform::Utf8ToGbk(texts.send_failed);
      return -1;
    case Exchanged::kReceiveFailed:
      *error = platform::Utf8ToGbk(texts.recv_failed);
      return -1;
    case Exchanged::kAnswer:
      break;
  }
  const AnsHead* reply = s.server_frame.answer();
  if (reply == nullptr) {
    *error = std::string(texts.name) + GBK("-从缓存中读取通讯包头失败!");
    return -1;
  }
  // RETCODE is compared with kOk over four bytes; a refusal's code and note are both placed in the
  // error text.
  if (memcmp(reply->RetCode, retcode::kOk, 4) != 0) {
    *error = Text(texts.refused, CodeText(reply->RetCode), WithoutTrailingSpaces(reply->Note));
    return -1;
  }
  *answer = *reply;
  return 1;
}

// The change requests: done when the first item's result code is 0.
int Change(ServicesContext& g, SessionRecord& s, HallRequest request, const YYTManageBody& body,
           std::string* error) {
  AnsHead answer{};
  if (Request(g, s, TextsOf(request), body, &answer, error) != 1) return -1;
  std::vector<WSYYT_REP> items;
  return ReadHallItems(request, *s.SslInBuf, answer, &items, error) < 0 ? -1 : 0;
}

}  // namespace

int ReadHallItems(HallRequest request, FzxyBuf& frame, const AnsHead& answer,
                  std::vector<WSYYT_REP>* items, std::string* error) {
  const RequestTexts& texts = TextsOf(request);
  // The answer's DataSize, read as nine digits, is the only length ReadHallItems trusts for the
  // item count.
  const int64_t size = DigitsField(answer.DataSize, 9);
  const auto item_len = static_cast<int64_t>(kWsyytRepLen);
  // A change answer must carry at least one item, and that first item's result must be 0; the call
  // then returns 1.
  if (request != HallRequest::kQuery) {
    WSYYT_REP item{};
    if (size < item_len || !ReadItem(frame, 0, &item)) {
      *error = std::string(texts.name) + GBK("-从缓存中读取数据失败!");
      return -1;
    }
    if (ResultValue(item.ResultCode) != 0) {
      *error = Text(texts.result, CodeText(item.ResultCode), WithoutTrailingSpaces(item.Message));
      return -1;
    }
    items->push_back(item);
    return 1;
  }
  // A query answer with no data means no rights: 0 is returned with no error.
  if (size <= 0) return 0;
  // The size must be a whole number of items; the error names both the size and the item width.
  if (size % item_len != 0) {
    char text[96];
    snprintf(text, sizeof text, "%lld-%lld", static_cast<long long>(size),
             static_cast<long long>(item_len));
    *error = Text("QryYYTRight失败-数据大小有误[%s]!", text);
    return -1;
  }
  const int64_t count = size / item_len;
  // Items are gathered locally, so *items gains nothing unless every item reads.
  std::vector<WSYYT_REP> read;
  for (int64_t i = 0; i < count; ++i) {
    WSYYT_REP item{};
    if (!ReadItem(frame, i, &item)) {
      char where[64];
      snprintf(where, sizeof where, "Total:%lld-Cur:%lld", static_cast<long long>(count),
               static_cast<long long>(i + 1));
      *error = Text("QryYYTRight-从缓存中读取数据失败[%s]!", where);
      return -1;
    }
    // Only the first item's result code is checked; later items are taken as they are.
    if (i == 0 && ResultValue(item.ResultCode) != 0) {
      *error =
          Text(texts.result, CodeText(item.ResultCode, true), WithoutTrailingSpaces(item.Message));
      return -1;
    }
    read.push_back(item);
  }
  items->insert(items->end(), read.begin(), read.end());
  return static_cast<int>(count);
}

// Returns 1 or 0, not the 1 or -1 used by Request; ApplyTransId and PrepareYYTRequest pass this
// 1-or-0 convention on.
int CheckTransAnswer(FzxyBuf& frame, TransAnswer* reply, std::string* error) {
  TransAnswer answer{};
  if (DecodeTransAnswer(frame, &answer) != 1) {
    *error = GBK("从服务器接收TransId应答失败!");
    return 0;
  }
  if (memcmp(answer.RetCode, retcode::kOk, 4) != 0) {
    *error = Text("申请TransId失败[%s-%s]!", CodeText(answer.RetCode),
                  WithoutTrailingSpaces(answer.Message));
    return 0;
  }
  *reply = answer;
  return 1;
}

YYTManageBody YYTBodyFor(const ServicesContext& g, const SessionRecord& s, const UserRecord& user,
                         char operation) {
  YYTManageBody body{};
  // Each "%-N" format pads its field with spaces on the right to N characters, and snprintf
  // truncates to the buffer.
  snprintf(body.GateUser, sizeof body.GateUser, "%-8s", g.szGateUser);
  snprintf(body.OperatorCode, sizeof body.OperatorCode, "%-8s", user.UserCode);
  snprintf(body.OperatorField4, sizeof body.OperatorField4, "%-10s", user.Field4);
  snprintf(body.OperatorName, sizeof body.OperatorName, "%-40s", user.Name);
  body.Field6 = '1';
  // The operation byte is the caller's `operation`; QueryWsyytQxFromSvr passes yyt_op::kQuery.
  body.Field7 = operation;
  snprintf(body.ActingUser, sizeof body.ActingUser, "%-8s", s.user_code);
  return body;
}

int ApplyTransId(ServicesContext& g, SessionRecord& s, TransAnswer* reply, const char* service_type,
                 const char* service_name, const char* service_domain, std::string* error) {
  if (!LinkUp(s)) {
    *error = GBK(kHallLinkDown);
    return 0;
  }
  TransQuery query{};
  snprintf(query.SessionId, sizeof query.SessionId, "%s", s.session_id);
  snprintf(query.ServiceDomain, sizeof query.ServiceDomain, "%s", service_domain);
  snprintf(query.ServiceName, sizeof query.ServiceName, "%s", service_name);
  snprintf(query.ServiceType, sizeof query.ServiceType, "%s", service_type);
  snprintf(query.Field5, sizeof query.Field5, "0001");
  uint8_t body[kTransQueryLen];
  if (EncodeRecord(query, kTransQueryOut, body, sizeof body) != 1 ||
      !BuildKestraFrame(*s.SslOutBuf, "22", body, nullptr, 0)) {
    *error = GBK("发送TransId请求到服务器失败!");
    return 0;
  }
  // The answer is the first frame that is not business traffic for the client.
  const int32_t kind = s.kind;
  const auto is_answer = [kind](const FrameView& view) {
    return view.has_head() && !IsBusinessFrame(kind, view);
  };
  switch (Exchange(g, s, is_answer)) {
    case Exchanged::kSendFailed:
      *error = GBK("发送TransId请求到服务器失败!");
      return 0;
    case Exchanged::kReceiveFailed:
      *error = GBK("从服务器接收TransId应答失败!");
      return 0;
    case Exchanged::kAnswer:
      break;
  }
  return CheckTransAnswer(*s.SslInBuf, reply, error);
}

int PrepareYYTRequest(ServicesContext& g, SessionRecord& s, const char* service_name,
                      const char* service_type, ReqHead* head, std::string* error) {
  TransAnswer trans{};
  // On failure *error already holds ApplyTransId's text and *head is left unchanged.
  if (ApplyTransId(g, s, &trans, service_type, service_name, kDomain, error) != 1) return 0;
  *head = ReqHead{};
  snprintf(head->TransId, sizeof head->TransId, "%s", trans.TransId);
  snprintf(head->ClientTransId, sizeof head->ClientTransId, "%s", kClientTransId);
  snprintf(head->ServiceDomain, sizeof head->ServiceDomain, "%s", kDomain);
  snprintf(head->ServiceName, sizeof head->ServiceName, "%s", service_name);
  snprintf(head->ServiceType, sizeof head->ServiceType, "%s", service_type);
  snprintf(head->UserId, sizeof head->UserId, "%s", g.szGateUser);
  snprintf(head->OperatorId, sizeof head->OperatorId, "%s", s.user_code);
  // DataSize announces exactly one YYTManageBody as nine digits, matching the single body Request
  // places in the frame.
  snprintf(head->DataSize, sizeof head->DataSize, "%09zu", kYYTManageBodyLen);
  // The signature flag comes from the transaction-id answer, not from the gateway's own settings.
  head->SigFlag = trans.SigFlag;
  return 1;
}

// Each change wrapper returns 0 when the first item reports result 0, and -1 with *error set
// otherwise.
int DelYYTUsr(ServicesContext& g, SessionRecord& s, const YYTManageBody& body, std::string* error) {
  return Change(g, s, HallRequest::kDelUser, body, error);
}

int ModifyYYTUsrPwd(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                    std::string* error) {
  return Change(g, s, HallRequest::kModifyPassword, body, error);
}

int AddYYTRight(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                std::string* error) {
  return Change(g, s, HallRequest::kAddRight, body, error);
}

int DelYYTRight(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                std::string* error) {
  return Change(g, s, HallRequest::kDelRight, body, error);
}

int QryYYTRight(ServicesContext& g, SessionRecord& s, const YYTManageBody& body,
                std::vector<WSYYT_REP>* items, std::string* error) {
  AnsHead answer{};
  // Returns the number of items read, 0 when there are none, or -1 with *error set.
  if (Request(g, s, kQuery, body, &answer, error) != 1) return -1;
  return ReadHallItems(HallRequest::kQuery, *s.SslInBuf, answer, items, error);
}

int QueryWsyytQxFromSvr(ServicesContext& g, SessionRecord& s, const ReqHead& head,
                        const OperatorRecord& body) {
  // An operator may query only its own rights; every other kind of session may query any operator.
  if (s.kind == kKindOperator && !SamePadded8(body.UserCode, s.user_code)) {
    return SendAnswer(g, s, head, Refusal(retcode::kNoRight, GBK(operator_note::kNoRight)));
  }
  UserRecord user{};
  bool known = false;
  {
    // The operator record is copied under the shared lock, and the lock is released before the
    // server exchange, so rightTableLock is not held while waiting on the link.
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    if (const UserRecord* found = FindUser(g.RightTableSet.UserList, body.UserCode)) {
      user = *found;
      known = true;
    }
  }
  if (!known) {
    return SendAnswer(g, s, head, Refusal(retcode::kExists, GBK(operator_note::kNoUser)));
  }

  std::vector<WSYYT_REP> items;
  std::string error;
  // A failed server query is logged and not answered as an error: the reply then carries only the
  // locally stored rights.
  if (QryYYTRight(g, s, YYTBodyFor(g, s, user, yyt_op::kQuery), &items, &error) < 0) {
    GateLog(g.log, "Oper:%s,QueryWsyytQxFromSvr Fail:%s\r\n", user.UserCode, error.c_str());
    items.clear();
  }
  std::string data;
  for (const WSYYT_REP& item : items) {
    UserRightRecord right{};
    snprintf(right.UserCode, sizeof right.UserCode, "%s", user.UserCode);
    snprintf(right.ServiceDomain, sizeof right.ServiceDomain, "%s", item.ServiceDomain);
    snprintf(right.ServiceName, sizeof right.ServiceName, "%s", item.ServiceName);
    snprintf(right.ServiceType, sizeof right.ServiceType, "%s", item.ServiceType);
    // RightText takes the first character of the item's ResultCode.
    snprintf(right.RightText, sizeof right.RightText, "%.1s", item.ResultCode);
    right.RightKind = item.RightKind;
    AppendRecord(&data, right, kUserRightRecordOut, kUserRightTableLen);
  }
  {
    // The lock is taken again to append the operator's local rights after the server's, so the
    // reply lists server-derived rights first.
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    int pos = kSearchStart;
    while (const UserRightRecord* right =
               NextRightOfUser(g.RightTableSet.UserRightList, user.UserCode, &pos)) {
      AppendRecord(&data, *right, kUserRightRecordOut, kUserRightTableLen);
    }
  }
  // The reply always goes out as "F1" with whatever rights were gathered, and the request always
  // returns 1.
  SendDataReply(g, s, "F1", head, ReplyIds::kCopied, data);
  return 1;
}

}  // namespace veld
