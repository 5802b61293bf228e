/*
 * Answers the client frames the gateway handles itself instead of relaying them to the server.
 * HandleLocalMessage looks at MSGTYPE, handles logout directly, and passes "E6" to DoGateManager.
 * DoGateManager checks the domain, the announced DataSize and the session kind, then hands the
 * request to the PIN, operator or group services, or to QryOnline and EndOnline. Each answer is
 * built with ReplyHead and EncodeReplyFrame in s.DesOutBuf and sent with SendToClient. The session
 * table is held under g.sessionTableLock only long enough to copy or mark entries; nothing is sent
 * while the lock is held.
 */
#include "services/local_dispatch.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/gate_log.h"
#include "platform/text_encoding.h"
#include "services/client_link.h"
#include "services/client_sign.h"
#include "services/group_manager.h"
#include "services/operator_manager.h"
#include "services/pin_service.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "wire/frame_layout.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"
#include "wire/service_records.h"

namespace veld {
namespace {

// Keeping 48 bytes leaves room for "...": 48 + 3 = 51 bytes, which fits the 52-byte Note field.
constexpr size_t kNoteKeep = 48;  // bytes of a long Note kept before "..."
constexpr size_t kSessionIdLen = 8;

constexpr char kGateManager[] = "GATE_MANAGER    ";
constexpr char kPinService[] = "PIN_SERVICE     ";
constexpr char kOnline[] = "ONLINE          ";
constexpr char kOperatorManager[] = "OPERATOR_MANAGER";
constexpr char kGroupManager[] = "GROUP_MANAGER   ";

// The wire fields are fixed 16-byte, space-padded names, so the constants above are padded to
// exactly 16 characters and compared as raw bytes.
bool Same16(const char* field, const char* name) { return memcmp(field, name, 16) == 0; }

// Payload bytes of the viewed client frame (MSGTYPE onwards).
int64_t PayloadSize(const FrameView& view) { return view.buffer_size() - frame::kClientPrefix; }

// The request header of the viewed frame; null when the frame is too short to hold
// MSGTYPE and header or the header does not decode.
const ReqHead* RequestOf(const FrameView& view) {
  return view.has_head() ? view.request() : nullptr;
}

// The data the request announces must be a valid count that lies inside the frame.
bool DataSizeFits(const FrameView& view, const ReqHead& head) {
  // The payload is negative when the buffer is shorter than the client prefix; that case is
  // rejected before the cast, so it cannot wrap to a huge size_t.
  const int64_t payload = PayloadSize(view);
  return payload >= 0 && LocalDataSize(head, static_cast<size_t>(payload)) >= 0;
}

// The reply header for `request`, as SendLocalReply writes it, with `data_size` bytes.
AnsHead ReplyHead(const ReqHead& request, const char* code, const char* note_gbk,
                  size_t data_size) {
  AnsHead head{};
  // Copying the request's identity fields lets the client match the answer to its request.
  snprintf(head.TransId, sizeof head.TransId, "%s", request.TransId);
  snprintf(head.ClientTransId, sizeof head.ClientTransId, "%s", request.ClientTransId);
  snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "%s", request.ServiceDomain);
  snprintf(head.ServiceName, sizeof head.ServiceName, "%s", request.ServiceName);
  snprintf(head.ServiceType, sizeof head.ServiceType, "%s", request.ServiceType);
  // At most four characters of `code` are taken, e.g. "E001".
  snprintf(head.RetCode, sizeof head.RetCode, "%.4s", code);
  // The data length is zero-padded to nine digits, e.g. 140 bytes (two online lines) gives
  // "000000140".
  snprintf(head.DataSize, sizeof head.DataSize, "%09zu", data_size);
  head.SigFlag = '0';
  // A 60-byte GBK note becomes its first 48 bytes plus "...".
  snprintf(head.Note, sizeof head.Note, "%s", CutNote(note_gbk).c_str());
  return head;
}

// Writes prefix, MSGTYPE and reply header (frame size 145 + data_size) into `frame`.
bool EncodeReplyFrame(const char* msgtype, const AnsHead& head, size_t data_size,
                      uint8_t (&frame)[kTxbLen + kMsgHeadLen]) {
  // The prefix counts everything after itself, header and data together, e.g. 128 + 140 = 268.
  const auto payload = static_cast<int32_t>(kMsgHeadLen + data_size);
  // PkgSize and OrgSize are equal, so the payload is sent uncompressed. The filler is set to
  // spaces after the aggregate init.
  TxbHead prefix{payload, '0', payload, ""};
  memset(prefix.TxbFiller, ' ', 8);
  if (EncodeRecord(prefix, kTxbHeadOut, frame, kTxbLen) != 1) return false;
  // MSGTYPE sits right after the 17-byte prefix, and the reply header follows it at offset 19.
  memcpy(frame + kTxbLen, msgtype, kMsgTypeLen);
  return EncodeRecord(head, kAnsHeadOut, frame + kTxbLen + kMsgTypeLen, kAnsHeadLen) == 1;
}

// The online-session line of one session.
bool EncodeOnline(const SessionRecord& r, uint8_t* wire) {
  OnlineRecord line{};
  // The precision limits bound every read to the field widths, so source fields that are not
  // NUL-terminated are still read safely.
  snprintf(line.UserCode, sizeof line.UserCode, "%.8s", r.user_code);
  snprintf(line.ConnectTime, sizeof line.ConnectTime, "%.14s", r.connect_time);
  snprintf(line.RequestTime, sizeof line.RequestTime, "%.14s", r.request_time);
  snprintf(line.PeerAddress, sizeof line.PeerAddress, "%.20s", r.peer_address);
  snprintf(line.PeerPort, sizeof line.PeerPort, "%.5s", r.peer_port);
  snprintf(line.SessionId, sizeof line.SessionId, "%.9s", r.session_id);
  return EncodeRecord(line, kOnlineRecordOut, wire, kOnlineRecordLen) == 1;
}

int Refuse(ServicesContext& g, SessionRecord& s, const ReqHead& head, const char* code,
           const char* note_gbk) {
  // Refuse returns 1 whatever the send result, so a refused request keeps the session alive.
  SendLocalReply(g, s, "E7", head, code, note_gbk);
  return 1;
}

// Requests of services this gateway does not offer yet are answered as an unknown name.
int NotOffered(ServicesContext& g, SessionRecord& s, const ReqHead& head) {
  return Refuse(g, s, head, retcode::kBadName, GBK(note::kBadName));
}

}  // namespace

int DecodeLocalRequest(const uint8_t* payload, size_t len, char (&msgtype)[kMsgTypeLen],
                       ReqHead* head) {
  // A short payload returns before anything is copied into `msgtype`.
  if (payload == nullptr || len < kMsgHeadLen) return 0;
  memcpy(msgtype, payload, kMsgTypeLen);
  return DecodeRecord(payload + kMsgTypeLen, len - kMsgTypeLen, kReqHeadIn, head) == 1 ? 1 : 0;
}

int64_t LocalDataSize(const ReqHead& head, size_t len) {
  const int64_t size = DigitsField(head.DataSize, 9);
  // `len` is checked first so that `len - kMsgHeadLen` cannot wrap. Example: with len 200,
  // DataSize "000000072" fits (72 <= 72), but "000000073" returns -1.
  if (size < 0 || len < kMsgHeadLen || static_cast<uint64_t>(size) > len - kMsgHeadLen) return -1;
  return size;
}

std::string CutNote(std::string_view note) {
  if (note.size() <= kNoteWidth) return std::string(note);
  // GbkPrefixLength gives at most 48 bytes without splitting a two-byte character, so the result
  // may be 47 bytes.
  const size_t keep = platform::GbkPrefixLength(note, kNoteKeep);
  return std::string(note.substr(0, keep)) + "...";
}

int SendLocalReply(ServicesContext& g, SessionRecord& s, const char* msgtype,
                   const ReqHead& request, const char* code, const char* note_gbk) {
  uint8_t frame[kTxbLen + kMsgHeadLen];
  const AnsHead head = ReplyHead(request, code, note_gbk, 0);
  if (!EncodeReplyFrame(msgtype, head, 0, frame)) return 0;
  const auto size = static_cast<int64_t>(sizeof frame);
  // If sizing or copying fails, nothing is sent and the function returns 0.
  if (s.DesOutBuf->SetSize(size) != size || s.DesOutBuf->MemcpyToFzxy(0, frame, size) != size) {
    GateLog(g.log, "SendLocalReply: no room for the reply\r\n");
    return 0;
  }
  return SendToClient(g, s);
}

int SendLocalData(ServicesContext& g, SessionRecord& s, const char* msgtype, const ReqHead& request,
                  std::string_view data) {
  uint8_t frame[kTxbLen + kMsgHeadLen];
  const AnsHead head = ReplyHead(request, retcode::kOk, "", data.size());
  if (!EncodeReplyFrame(msgtype, head, data.size(), frame)) return 0;
  const auto head_size = static_cast<int64_t>(sizeof frame);
  const auto data_size = static_cast<int64_t>(data.size());
  FzxyBuf& out = *s.DesOutBuf;
  // The data copy is skipped for an empty reply, so only the header is written then.
  if (out.SetSize(head_size + data_size) != head_size + data_size ||
      out.MemcpyToFzxy(0, frame, head_size) != head_size ||
      (data_size > 0 && out.MemcpyToFzxy(head_size, data.data(), data_size) != data_size)) {
    GateLog(g.log, "SendLocalData: no room for %lld bytes of data\r\n",
            static_cast<long long>(data_size));
    return 0;
  }
  return SendToClient(g, s);
}

int HandleLocalMessage(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  const ReqHead* request = RequestOf(view);
  if (request == nullptr) {
    GateLog(g.log, "Local message of %lld bytes is too short, dropped\r\n",
            static_cast<long long>(PayloadSize(view)));
    return 1;
  }
  const ReqHead& head = *request;
  // The whole view is passed on, and DoGateManager decodes the header again itself.
  if (view.TypeIs("E6")) return DoGateManager(g, s, view);
  const bool operator_logout = view.TypeIs("E2");
  if (operator_logout || view.TypeIs("EA")) {
    // The logout answer carries no identity of the request: an all-empty header.
    const ReqHead empty{};
    // The logout note is only spaces, so it is passed without GBK(). The function returns 0 so the
    // caller ends the session.
    SendLocalReply(g, s, operator_logout ? "E3" : "EB", empty, retcode::kLogout, note::kLogout);
    GateLog(g.log, operator_logout ? "Operator logout!\r\n" : "Server logout!\r\n");
    return 0;
  }
  SendLocalReply(g, s, "E7", head, retcode::kBadMsgType, GBK(note::kBadMsgType));
  return 1;
}

int DoGateManager(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  const ReqHead* request = RequestOf(view);
  if (request == nullptr) return 1;
  const ReqHead& head = *request;
  if (!Same16(head.ServiceDomain, kGateManager)) {
    return Refuse(g, s, head, retcode::kBadDomain, GBK(note::kBadDomain));
  }
  // The DataSize check runs before any service, so every handler below can trust that the
  // announced data lies inside the frame.
  if (!DataSizeFits(view, head)) {
    return Refuse(g, s, head, retcode::kBadData, GBK(note::kBadDataSize));
  }
  // PIN_SERVICE and ONLINE are for the gate administrator only, GROUP_MANAGER refuses plain
  // operators, and OPERATOR_MANAGER applies its own checks.
  const int32_t kind = s.kind;
  if (Same16(head.ServiceName, kPinService)) {
    if (kind != kKindGateAdmin) {
      return Refuse(g, s, head, retcode::kNoRight, GBK(note::kAdminOnly));
    }
    return DoPinService(g, s, view);
  }
  if (Same16(head.ServiceName, kOnline)) {
    if (kind != kKindGateAdmin) {
      return Refuse(g, s, head, retcode::kNoRight, GBK(note::kAdminOnly));
    }
    // Only the first two characters of ServiceType choose the operation.
    if (memcmp(head.ServiceType, "01", 2) == 0) return QryOnline(g, s, view);
    if (memcmp(head.ServiceType, "02", 2) == 0) return EndOnline(g, s, view);
    return Refuse(g, s, head, retcode::kBadServiceType, GBK(note::kBadServiceType));
  }
  if (Same16(head.ServiceName, kOperatorManager)) return DoOperatorManager(g, s, view);
  if (Same16(head.ServiceName, kGroupManager)) {
    if (kind == kKindOperator) {
      return Refuse(g, s, head, retcode::kNoRight, GBK(note::kLeaderOnly));
    }
    return DoGroupManager(g, s, view);
  }
  // Any other ServiceName gets "EA02".
  return NotOffered(g, s, head);
}

int QryOnline(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  const ReqHead* decoded = RequestOf(view);
  if (decoded == nullptr) return 1;
  const ReqHead& request = *decoded;
  // The lines are taken under the table lock, so no session is read while another thread
  // removes and releases it; the send happens after the lock is let go.
  std::string lines;
  {
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    // The count caps the walk, and `listed` stops it if the table yields more entries than were
    // counted. A null entry ends the listing early.
    const int count = g.PtrThreadList.GetCount();
    if (count > 0) lines.reserve(static_cast<size_t>(count) * kOnlineRecordLen);
    int listed = 0;
    for (const SessionRecord* r : g.PtrThreadList) {
      if (listed++ >= count || r == nullptr) break;
      uint8_t wire[kOnlineRecordLen];
      // Returning here releases the lock through the guard. A return of 0 ends the session without
      // a reply.
      if (!EncodeOnline(*r, wire)) return 0;
      lines.append(reinterpret_cast<const char*>(wire), kOnlineRecordLen);
    }
  }
  // The reply is sent only after the lock is released, so a slow client cannot stall other threads
  // that need the table.
  return SendLocalData(g, s, "E7", request, lines);
}

int EndOnline(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  const ReqHead* request = RequestOf(view);
  if (request == nullptr) return 1;
  const ReqHead& head = *request;
  char id[kSessionIdLen];
  // The SessionId is read straight from offset 145 of the input buffer. It is bounded by the
  // buffer size, and DataSizeFits has already checked it against the announced DataSize.
  if (s.DesInBuf->GetSize() < frame::kClientDataAt + static_cast<int64_t>(kSessionIdLen) ||
      s.DesInBuf->FzxyToMemcpy(id, frame::kClientDataAt, kSessionIdLen) !=
          static_cast<int64_t>(kSessionIdLen)) {
    return Refuse(g, s, head, retcode::kBadData, GBK(note::kBadDataSize));
  }
  // A NUL inside the 8 bytes cannot match a full session id, so such an id is refused before the
  // table is searched.
  if (memchr(id, '\0', kSessionIdLen) != nullptr) {
    return Refuse(g, s, head, retcode::kBadSessionId, GBK(note::kBadSessionId));
  }
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    // `first` tracks whether the current entry is the head of the table, for the connecting-state
    // exception below.
    bool first = true;
    for (SessionRecord* r : g.PtrThreadList) {
      // Only the first match in table order is marked; the loop stops there.
      if (r != nullptr && memcmp(r->session_id, id, kSessionIdLen) == 0) {
        found = true;
        // The head of the table is left alone while it is still connecting.
        if (!first || r->ssl_status.load() != kSslNew) r->ssl_status.store(kSslWait);
        break;
      }
      first = false;
    }
  }
  // An empty table also ends up here and is answered "EF00".
  if (!found) return Refuse(g, s, head, retcode::kBadSessionId, GBK(note::kBadSessionId));
  // Success reuses Refuse with "0000" and an empty Note, giving a header-only "E7" reply.
  return Refuse(g, s, head, retcode::kOk, "");
}

}  // namespace veld
