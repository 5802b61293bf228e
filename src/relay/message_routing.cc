#include "relay/message_routing.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "audit/signing.h"
#include "relay/client_framing.h"
#include "relay/frame_prefix.h"
#include "relay/fzxy_buf.h"
#include "relay/kestra_transfer.h"
#include "relay/message_records.h"
#include "relay/server_link.h"
#include "relay/session_record.h"
#include "service/gateway.h"
#include "service/log/gate_log.h"
#include "services/local_dispatch.h"
#include "services/request_right.h"

namespace veld {
namespace {

bool TypeIs(const uint8_t* msgtype, const char* type) { return memcmp(msgtype, type, 2) == 0; }

bool TypeIsOneOf(const uint8_t* msgtype, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(),
                     [msgtype](const char* type) { return TypeIs(msgtype, type); });
}

// What CopyBytes made of it.
enum class Copied { kAll, kNoScratch, kFailed };

// Copies `count` bytes between the buffers through a scratch area of at most 2 MiB.
Copied CopyBytes(FzxyBuf& from, int64_t from_offset, FzxyBuf& to, int64_t to_offset,
                 int64_t count) {
  const int64_t piece = std::max<int64_t>(1, std::min(count, kFzxyPiece));
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[static_cast<size_t>(piece)]);
  if (!scratch) return Copied::kNoScratch;
  return CopyFzxy(from, from_offset, to, to_offset, count, scratch.get(), piece) ? Copied::kAll
                                                                                 : Copied::kFailed;
}

// The MSGTYPE bytes of a frame whose prefix is `prefix_len` bytes; false when the
// frame ends before them.
bool ReadType(FzxyBuf& buffer, size_t prefix_len, uint8_t (&msgtype)[kMsgTypeLen]) {
  const auto offset = static_cast<int64_t>(prefix_len);
  if (buffer.GetSize() < offset + static_cast<int64_t>(kMsgTypeLen)) return false;
  return buffer.FzxyToMemcpy(msgtype, offset, kMsgTypeLen) == static_cast<int64_t>(kMsgTypeLen);
}

// Bytes after the client prefix, as the prefix announces them, when the buffer holds
// them all; -1 otherwise.
int64_t ClientPayload(FzxyBuf& buffer) {
  TxbHead head{};
  if (!ReadTxbHead(buffer, &head)) return -1;
  const int64_t payload = WireSize32(head.PkgSize);
  if (payload + static_cast<int64_t>(kTxbLen) > buffer.GetSize()) return -1;
  return payload;
}

void StampRequestTime(Gateway& g, SessionRecord& s) {
  char now[15];
  FormatTimestamp(g.clock, now);
  // Other threads list the stamp under the session-table lock.
  std::lock_guard<std::mutex> guard(g.sessionTableLock);
  memcpy(s.request_time, now, sizeof now);
}

// The checked path towards the server: rights (not for services), then signing and the
// request log, which build the server frame in SslOutBuf.
int ForwardChecked(Gateway& g, SessionRecord& s) {
  TxbHead head{};
  const int64_t pkg = ReadTxbHead(*s.DesInBuf, &head) ? WireSize32(head.PkgSize) : 0;
  if (pkg < static_cast<int64_t>(kMsgHeadLen) || ClientPayload(*s.DesInBuf) < 0) {
    // Nothing of the header is read past the frame: too short to hold one is dropped.
    GateLog(g.log, "无效的PKGSIZE长度:%d!\r\n", static_cast<int>(pkg));
    return 1;
  }
  if (s.kind == kKindService) {
    if (SigReplyData(g, s) != 1) return 1;
  } else {
    if (CheckRequestRight(g, s) != 1) return 1;
    if (SigRequestData(g, s) != 1) return 1;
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
  if (TypeIsOneOf(msgtype, {"41", "61", "52", "56"})) return kRouteVerified;
  if (TypeIs(msgtype, "12")) return kRouteSwallow;
  return kRouteDeliver;
}

int ClassifyClientMessage(SessionRecord& s) {
  uint8_t msgtype[kMsgTypeLen];
  if (!ReadType(*s.DesInBuf, kTxbLen, msgtype)) return -1;
  return ClassifyClientType(s.kind, msgtype);
}

int ClassifyServerMessage(Gateway& g, SessionRecord& s) {
  uint8_t msgtype[kMsgTypeLen];
  if (!ReadType(*s.SslInBuf, kSslHeadLen, msgtype)) return -1;
  const int route = ClassifyServerType(s.kind, msgtype);
  if (s.kind != kKindService) {
    if (route == kRouteSwallow) g.log.Show("SslReset..\r\n");
    // A reset's own "21" never comes here (the reset reads it); this one is stray.
    if (TypeIs(msgtype, "21")) GateLog(g.log, "SslReset\r\n");
  }
  return route;
}

int RouteClientMessage(Gateway& g, SessionRecord& s) {
  StampRequestTime(g, s);
  const int route = ClassifyClientMessage(s);
  switch (route) {
    case kRouteChecked:
      return s.server_link_up ? ForwardChecked(g, s) : 1;
    case kRouteRelay:
      return s.server_link_up ? RelayClientFrame(g, s) : 1;
    case kRouteLocal:
      return HandleLocalMessage(g, s);
    default:
      GateLog(g.log, "RouteClientMessage: frame without MSGTYPE dropped\r\n");
      return 1;
  }
}

int RouteServerMessage(Gateway& g, SessionRecord& s) {
  switch (ClassifyServerMessage(g, s)) {
    case kRouteVerified: {
      const int verified = s.kind == kKindService ? VerifyRequestData(g, s) : VerifyReplyData(g, s);
      return verified == 1 ? SendToClient(g, s) : 1;
    }
    case kRouteDeliver:
      return RelayServerFrame(g, s);
    case kRouteSwallow:
      return 1;
    default:
      GateLog(g.log, "RouteServerMessage: frame without MSGTYPE dropped\r\n");
      return 1;
  }
}

// A frame that cannot be placed in the outgoing buffer is dropped and the session goes
// on; only a missing scratch area ends it.
int RelayClientFrame(Gateway& g, SessionRecord& s) {
  TxbHead in{};
  if (!ReadTxbHead(*s.DesInBuf, &in)) return 1;
  const int64_t payload = WireSize32(in.PkgSize);
  if (payload + static_cast<int64_t>(kTxbLen) > s.DesInBuf->GetSize()) return 1;
  FzxyBuf& out = *s.SslOutBuf;
  const int64_t total = payload + static_cast<int64_t>(kSslHeadLen);
  if (out.SetSize(total) != total) return 1;
  const SslHead head{in.PkgSize, in.ZipFlag, in.PkgSize};
  if (!WriteSslHead(out, head)) return 1;
  const Copied copied = CopyBytes(*s.DesInBuf, kTxbLen, out, kSslHeadLen, payload);
  if (copied != Copied::kAll) return copied == Copied::kNoScratch ? 0 : 1;
  if (s.kind == kKindFastFtp) return SendToFastFtp(g, s.server_socket.get(), out);
  return SendToKestra(g, s.ssl.get(), out, s.ssl_idle_rounds);
}

int RelayServerFrame(Gateway& g, SessionRecord& s) {
  SslHead in{};
  if (!ReadSslHead(*s.SslInBuf, &in)) return 1;
  // After expansion PkgSize is the plain payload length.
  const int64_t payload = WireSize32(in.PkgSize);
  if (payload + static_cast<int64_t>(kSslHeadLen) > s.SslInBuf->GetSize()) return 1;
  FzxyBuf& out = *s.DesOutBuf;
  const int64_t total = payload + static_cast<int64_t>(kTxbLen);
  if (out.SetSize(total) != total) return 1;
  TxbHead head{in.PkgSize, in.ZipFlag, in.OrgSize, ""};
  memset(head.TxbFiller, ' ', 8);
  if (!WriteTxbHead(out, head)) return 1;
  const Copied copied = CopyBytes(*s.SslInBuf, kSslHeadLen, out, kTxbLen, payload);
  if (copied != Copied::kAll) return copied == Copied::kNoScratch ? 0 : 1;
  return SendToClient(g, s);
}

}  // namespace veld
