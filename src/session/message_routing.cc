#include "session/message_routing.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "audit/signing.h"
#include "base/gate_log.h"
#include "link/server_link.h"
#include "services/client_link.h"
#include "services/local_dispatch.h"
#include "services/request_right.h"
#include "services/session_record.h"
#include "session/fast_ftp_send.h"
#include "session/gateway.h"
#include "session/server_session.h"
#include "wire/frame_layout.h"
#include "wire/frame_prefix.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/message_records.h"
#include "wire/service_records.h"

namespace veld {
namespace {

bool TypeIs(const uint8_t* msgtype, const char* type) { return memcmp(msgtype, type, 2) == 0; }

bool TypeIsOneOf(const uint8_t* msgtype, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(),
                     [msgtype](const char* type) { return TypeIs(msgtype, type); });
}

// What CopyBytes made of it.
enum class Copied { kAll, kNoScratch, kFailed };

// Copies `count` bytes between the buffers: in one copy when both are in memory, else
// through a scratch area of at most 2 MiB.
Copied CopyBytes(FzxyBuf& from, int64_t from_offset, FzxyBuf& to, int64_t to_offset,
                 int64_t count) {
  if (from.in_memory() && to.in_memory()) {
    return CopyFzxy(from, from_offset, to, to_offset, count, nullptr, 0) ? Copied::kAll
                                                                         : Copied::kFailed;
  }
  const int64_t piece = std::max<int64_t>(1, std::min(count, kFzxyPiece));
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[static_cast<size_t>(piece)]);
  if (!scratch) return Copied::kNoScratch;
  return CopyFzxy(from, from_offset, to, to_offset, count, scratch.get(), piece) ? Copied::kAll
                                                                                 : Copied::kFailed;
}

// Answers a refused server reply with "41" E111 and `note`, in the reply's own name.
void RefuseReply(Gateway& g, SessionRecord& s, const AnsHead& ans, const char* note_gbk) {
  ReqHead head{};
  memcpy(head.TransId, ans.TransId, sizeof head.TransId);
  memcpy(head.ServiceDomain, ans.ServiceDomain, sizeof head.ServiceDomain);
  memcpy(head.ServiceName, ans.ServiceName, sizeof head.ServiceName);
  memcpy(head.ServiceType, ans.ServiceType, sizeof head.ServiceType);
  snprintf(head.OperatorId, sizeof head.OperatorId, "%.8s", s.user_code);
  memcpy(head.DataSize, "000000000", 10);
  SendLocalReply(g, s, "41", head, retcode::kBadData, note_gbk);
}

// The checked path towards the server: rights (not for services), then signing and the
// request log, which build the server frame in SslOutBuf.
int ForwardChecked(Gateway& g, SessionRecord& s) {
  const FrameView& view = s.client_frame;
  if (view.pkg() < frame::kHead || !view.whole()) {
    // Nothing of the header is read past the frame: too short to hold one is dropped.
    GateLog(g.log, "无效的PKGSIZE长度:%d!\r\n", static_cast<int>(view.pkg()));
    return 1;
  }
  const SessionFrames frames{*s.DesInBuf, *s.SslOutBuf, s.user_code, s.ssl.get()};
  if (s.kind == kKindService) {
    if (SigReplyData(g, view, frames) != 1) return 1;
  } else {
    if (CheckRequestRight(g, s, view) != 1) return 1;
    if (SigRequestData(g, view, frames) != 1) return 1;
  }
  return SendToKestra(g, s.ssl.get(), *s.SslOutBuf, s.ssl_idle_rounds);
}

}  // namespace

int ClassifyClientType(int32_t kind, const uint8_t* msgtype) {
  if (kind == kKindService) {
    return TypeIsOneOf(msgtype, {"41", "61", "52", "54"}) ? kRouteChecked : kRouteRelay;
  }
  if (TypeIsOneOf(msgtype, {"40", "60", "50", "54"})) return kRouteChecked;
  // Two bytes compared as bytes: "E0" and everything above it (lower case included).
  return memcmp(msgtype, "E0", kMsgTypeLen) < 0 ? kRouteRelay : kRouteLocal;
}

int ClassifyServerType(int32_t kind, const uint8_t* msgtype) {
  if (kind == kKindService) {
    return TypeIsOneOf(msgtype, {"40", "60", "50", "54"}) ? kRouteVerified : kRouteDeliver;
  }
  if (TypeIsOneOf(msgtype, {"41", "61", "52", "56"})) {
    // The plain fast-FTP link has no server certificate to verify a signature with: its
    // replies go to the client unverified, as they came.
    return kind == kKindFastFtp ? kRouteDeliver : kRouteVerified;
  }
  if (TypeIs(msgtype, "12")) return kRouteSwallow;
  return kRouteDeliver;
}

int ClassifyClientMessage(SessionRecord& s) {
  if (!s.client_frame.has_type()) return -1;
  return ClassifyClientType(s.kind, s.client_frame.msgtype());
}

int ClassifyServerMessage(Gateway& g, SessionRecord& s) {
  if (!s.server_frame.has_type()) return -1;
  const uint8_t* msgtype = s.server_frame.msgtype();
  const int route = ClassifyServerType(s.kind, msgtype);
  if (s.kind != kKindService) {
    if (route == kRouteSwallow) g.log.Show("SslReset..\r\n");
    // A reset's own "21" never comes here (the reset reads it); this one is stray.
    if (TypeIs(msgtype, "21")) GateLog(g.log, "SslReset\r\n");
  }
  return route;
}

int RouteClientMessage(Gateway& g, SessionRecord& s) {
  const int route = ClassifyClientMessage(s);
  switch (route) {
    case kRouteChecked:
      return s.server_link_up ? ForwardChecked(g, s) : 1;
    case kRouteRelay:
      return s.server_link_up ? RelayClientFrame(g, s) : 1;
    case kRouteLocal:
      return HandleLocalMessage(g, s, s.client_frame);
    default:
      GateLog(g.log, "RouteClientMessage: frame without MSGTYPE dropped\r\n");
      return 1;
  }
}

int RouteServerMessage(Gateway& g, SessionRecord& s) {
  switch (ClassifyServerMessage(g, s)) {
    case kRouteVerified:
      return VerifyServerFrame(g, s) == 1 ? SendToClient(g, s) : 1;
    case kRouteDeliver:
      return RelayServerFrame(g, s);
    case kRouteSwallow:
      return 1;
    default:
      GateLog(g.log, "RouteServerMessage: frame without MSGTYPE dropped\r\n");
      return 1;
  }
}

int VerifyServerFrame(Gateway& g, SessionRecord& s) {
  const FrameView& view = s.server_frame;
  const SessionFrames frames{*s.SslInBuf, *s.DesOutBuf, s.user_code, s.ssl.get()};
  if (s.kind == kKindService) return VerifyRequestData(g, view, frames);
  const char* refusal = nullptr;
  const int verified = VerifyReplyData(g, view, frames, &refusal);
  if (refusal != nullptr && view.answer() != nullptr) RefuseReply(g, s, *view.answer(), refusal);
  return verified;
}

// A frame that cannot be placed in the outgoing buffer is dropped and the session goes
// on; only a missing scratch area ends it.
int RelayClientFrame(Gateway& g, SessionRecord& s) {
  const FrameView& view = s.client_frame;
  if (!view.whole()) return 1;
  const TxbHead& in = view.txb();
  const int64_t payload = view.pkg();
  FzxyBuf& out = *s.SslOutBuf;
  const int64_t total = payload + frame::kServerPrefix;
  if (out.SetSize(total) != total) return 1;
  const SslHead head{in.PkgSize, in.ZipFlag, in.PkgSize};
  if (!WriteSslHead(out, head)) return 1;
  const Copied copied =
      CopyBytes(*s.DesInBuf, frame::kClientPrefix, out, frame::kServerPrefix, payload);
  if (copied != Copied::kAll) return copied == Copied::kNoScratch ? 0 : 1;
  if (s.kind == kKindFastFtp) return SendToFastFtp(g, s.server_socket.get(), out);
  return SendToKestra(g, s.ssl.get(), out, s.ssl_idle_rounds);
}

int RelayServerFrame(Gateway& g, SessionRecord& s) {
  const FrameView& view = s.server_frame;
  // After expansion PkgSize is the plain payload length.
  if (!view.whole()) return 1;
  const SslHead& in = view.ssl();
  const int64_t payload = view.pkg();
  FzxyBuf& out = *s.DesOutBuf;
  const int64_t total = payload + frame::kClientPrefix;
  if (out.SetSize(total) != total) return 1;
  TxbHead head{in.PkgSize, in.ZipFlag, in.OrgSize, ""};
  memset(head.TxbFiller, ' ', 8);
  if (!WriteTxbHead(out, head)) return 1;
  const Copied copied =
      CopyBytes(*s.SslInBuf, frame::kServerPrefix, out, frame::kClientPrefix, payload);
  if (copied != Copied::kAll) return copied == Copied::kNoScratch ? 0 : 1;
  return SendToClient(g, s);
}

}  // namespace veld
