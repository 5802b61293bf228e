/*
 * Routes an OPERATOR_MANAGER request to its handler by its two-character ServiceType, and holds
 * the helpers that the handler files share. DoOperatorManager first refuses the file-transfer
 * types when the gateway's switch is off. It then answers the information and sign services
 * without reading the body, and decodes one or two file-transfer records for "14" to "16". For
 * each type listed in kBodyServices it decodes the fixed operator record before calling the
 * handler. Handlers settle an Answer and send it with SendAnswer as an "E7" status reply, or send
 * records with SendDataReply.
 */
#include "services/operator_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/gate_log.h"
#include "config/right_search.h"
#include "platform/text_encoding.h"
#include "services/client_link.h"
#include "services/client_sign.h"
#include "services/hall_requests.h"
#include "services/local_dispatch.h"
#include "services/operator_manager_parts.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "wire/frame_layout.h"
#include "wire/frame_prefix.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

// Only two bytes are compared, so ServiceType needs no terminator.
bool TypeIs(const ReqHead& head, const char* type) {
  return memcmp(head.ServiceType, type, 2) == 0;
}

// Reads the first `len` data bytes of the request into `wire`. False when the request
// announces fewer (DataSize was checked against the frame by the dispatcher).
bool ReadBody(SessionRecord& s, const FrameView& view, const ReqHead& head, size_t len,
              uint8_t* wire) {
  // This is what the frame holds after the client prefix; a negative value means the frame is
  // shorter than the prefix.
  const int64_t payload = view.buffer_size() - frame::kClientPrefix;
  if (payload < 0) return false;
  // Both checks must pass: the size that LocalDataSize derives from the head and payload reaches
  // `len`, and the copy from kClientDataAt returns exactly `want` bytes.
  const int64_t size = LocalDataSize(head, static_cast<size_t>(payload));
  const auto want = static_cast<int64_t>(len);
  return size >= want && s.DesInBuf->FzxyToMemcpy(wire, frame::kClientDataAt, want) == want;
}

int ShortBody(ServicesContext& g, SessionRecord& s, const ReqHead& head) {
  // Goes through SendAnswer, so it returns 1 and the session continues after the refusal.
  return SendAnswer(g, s, head, Refusal(retcode::kBadData, GBK(note::kBadDataSize)));
}

// "14" and "15" read one file-transfer right, "16" the new one and then the old one.
int FtpService(ServicesContext& g, SessionRecord& s, const FrameView& view, const ReqHead& head) {
  const bool modify = TypeIs(head, "16");
  // Sized for two records so that every file-transfer type fits: "16" carries the new record
  // followed by the old one.
  uint8_t wire[2 * kFtpRightTableLen];
  if (!ReadBody(s, view, head, (modify ? 2 : 1) * kFtpRightTableLen, wire)) {
    return ShortBody(g, s, head);
  }
  FtpRightRecord wanted{};
  DecodeRecord(wire, kFtpRightTableLen, kFtpRightRecordIn, &wanted);
  if (modify) {
    FtpRightRecord old{};
    DecodeRecord(wire + kFtpRightTableLen, kFtpRightTableLen, kFtpRightRecordIn, &old);
    return ModifyUsrFtpRight(g, s, head, wanted, old);
  }
  // Only "14" and "15" get here, because DoOperatorManager sends just "14" to "16" to FtpService
  // and "16" has already returned.
  return TypeIs(head, "14") ? AddUsrFtpRight(g, s, head, wanted)
                            : DelUsrFtpRight(g, s, head, wanted);
}

using BodyHandler = int (*)(ServicesContext&, SessionRecord&, const ReqHead&,
                            const OperatorRecord&);

// The services that read the 225-byte operator body, in the order they are looked up.
struct BodyService {
  const char* type;
  BodyHandler handler;
};
// Scanned from the start and the first match is used. "13" belongs here rather than in FtpService
// because it reads the operator body, not a file-transfer record.
constexpr BodyService kBodyServices[] = {
    {"00", QryUsr},         {"03", AddUsr},         {"04", DelUsr},
    {"07", QryGroupUsr},    {"08", ModifyUsrPwd},   {"09", AddUsrRight},
    {"10", DelUsrRight},    {"12", ModifyUsrRight}, {"11", QueryWsyytQxFromSvr},
    {"13", QryUsrFtpRight},
};

}  // namespace

Answer Refusal(const char* code, const char* note_gbk) { return Answer{code, note_gbk}; }

// Always returns 1, so a handler can end with `return SendAnswer(...)` and keep the session.
int SendAnswer(ServicesContext& g, SessionRecord& s, const ReqHead& head, const Answer& answer) {
  SendLocalReply(g, s, "E7", head, answer.code, answer.note.c_str());
  return 1;
}

int SendDataReply(ServicesContext& g, SessionRecord& s, const char* msgtype, const ReqHead& request,
                  ReplyIds ids, const std::string& data) {
  // A copy, so the caller's head is left as it was when the ids are emptied.
  ReqHead named = request;
  if (ids == ReplyIds::kEmpty) {
    named.TransId[0] = '\0';
    named.ClientTransId[0] = '\0';
  }
  return SendLocalData(g, s, msgtype, named, data);
}

UserRecord WithoutDigest(const UserRecord& user) {
  UserRecord shown = user;
  // Every byte but the last becomes a space and the last a terminator, so the reply carries no
  // part of the stored digest.
  memset(shown.PasswordDigest, ' ', sizeof shown.PasswordDigest - 1);
  shown.PasswordDigest[sizeof shown.PasswordDigest - 1] = '\0';
  return shown;
}

bool SamePadded8(const char* a, const char* b) {
  char left[9];
  char right[9];
  // "%-8.8s" cuts at 8 characters and pads with spaces on the right. For example, "AB" and "AB"
  // followed by six spaces both become "AB      " and compare equal. A null pointer becomes eight
  // spaces.
  snprintf(left, sizeof left, "%-8.8s", a == nullptr ? "" : a);
  snprintf(right, sizeof right, "%-8.8s", b == nullptr ? "" : b);
  return memcmp(left, right, 8) == 0;
}

// strncmp stops at the first NUL, so two texts that end at the same place before `width` compare
// equal.
bool SameText(const char* a, const char* b, size_t width) { return strncmp(a, b, width) == 0; }

std::string Trimmed(const char* text) {
  const std::string t = text == nullptr ? "" : text;
  // For example, "  ab c\t" gives "ab c". A null or all-blank text gives "".
  const size_t first = t.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return t.substr(first, t.find_last_not_of(" \t") - first + 1);
}

UserRecord* LeaderTarget(ServicesContext& g, const SessionRecord& s, const char* user_code,
                         Answer* refusal) {
  // The checks stop at the first failure; each failure fills *refusal and returns null.
  if (s.kind != kKindGroupLeader) {
    *refusal = Refusal(retcode::kNoRight, GBK(operator_note::kNoRight));
    return nullptr;
  }
  UserRecord* user = FindUser(g.RightTableSet.UserList, user_code);
  if (user == nullptr) {
    *refusal = Refusal(retcode::kNoUser, GBK(operator_note::kNoUser));
    return nullptr;
  }
  // A leader's own user_code is the code his group's members carry in GroupCode.
  if (!CodesEqual(user->GroupCode, s.user_code)) {
    *refusal = Refusal(retcode::kNoRight, GBK(operator_note::kNoRight));
    return nullptr;
  }
  return user;
}

bool SaveTable(ServicesContext& g, TableId id) {
  return SaveTableOf(g.RightTableSet, id, g.szGatePin);
}

int DoOperatorManager(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  // A frame without a head is dropped with no reply, and the session is kept.
  const ReqHead* request = view.has_head() ? view.request() : nullptr;
  if (request == nullptr) return 1;
  const ReqHead& head = *request;
  const bool ftp_service =
      TypeIs(head, "13") || TypeIs(head, "14") || TypeIs(head, "15") || TypeIs(head, "16");
  // This covers "13" too, although "13" is later handled with the operator body.
  if (ftp_service && g.GateConfig.ExtFtpRight != '1') {
    return SendAnswer(g, s, head, Refusal(retcode::kNoRight, GBK(operator_note::kNoExtFtpRight)));
  }
  if (TypeIs(head, "18")) return QryGateInfo(g, s, head);
  if (TypeIs(head, "19")) return QryCertInfo(g, s, head);
  if (TypeIs(head, "17")) {
    if (s.kind != kKindGroupLeader) {
      return SendAnswer(g, s, head, Refusal(retcode::kNoRight, GBK(note::kLeaderOnly)));
    }
    return QryMailBox(g, s, head);
  }
  if (TypeIs(head, "14") || TypeIs(head, "15") || TypeIs(head, "16")) {
    return FtpService(g, s, view, head);
  }
  if (TypeIs(head, "20")) return DoCliSignData(g, s, head);
  // The catalogue reads nothing of the body.
  if (TypeIs(head, "02")) return QryServiceList(g, s, head);
  for (const BodyService& service : kBodyServices) {
    if (!TypeIs(head, service.type)) continue;
    uint8_t wire[kOperatorRecordLen];
    // Each body service reads the whole kOperatorRecordLen bytes; a shorter body is refused before
    // any handler runs.
    if (!ReadBody(s, view, head, kOperatorRecordLen, wire)) return ShortBody(g, s, head);
    OperatorRecord body{};
    DecodeRecord(wire, kOperatorRecordLen, kOperatorRecordIn, &body);
    return service.handler(g, s, head, body);
  }
  // Any type left unmatched is refused as a bad service type.
  return SendAnswer(g, s, head, Refusal(retcode::kBadDomain, GBK(operator_note::kBadServiceType)));
}

}  // namespace veld
