#include "session/server_session.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/gate_log.h"
#include "link/server_link.h"
#include "platform/clock.h"
#include "qelt/cert_info.h"
#include "services/client_link.h"
#include "services/session_record.h"
#include "session/gateway.h"
#include "wire/frame_prefix.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

constexpr int kSslHead = static_cast<int>(kSslHeadLen);

// Copies `text` into a fixed field of `size` bytes (terminated, cut to fit).
template <size_t N>
void SetText(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text);
}

// Writes the client frame (17-byte prefix, MSGTYPE, body) into s.DesOutBuf and sends it.
int SendClientLogonReply(Gateway& g, SessionRecord& s, const char* msg_type,
                         const CliLogonAns& answer) {
  uint8_t frame[kTxbLen + kMsgHeadLen];
  TxbHead head{static_cast<int32_t>(kMsgHeadLen), '0', static_cast<int32_t>(kMsgHeadLen), ""};
  memset(head.TxbFiller, ' ', 8);
  EncodeRecord(head, kTxbHeadOut, frame, kTxbLen);
  memcpy(frame + kTxbLen, msg_type, kMsgTypeLen);
  EncodeRecord(answer, kCliLogonAnsOut, frame + kTxbLen + kMsgTypeLen, kCliLogonAnsLen);
  if (s.DesOutBuf->SetSize(sizeof frame) != static_cast<int64_t>(sizeof frame) ||
      s.DesOutBuf->MemcpyToFzxy(0, frame, sizeof frame) != static_cast<int64_t>(sizeof frame)) {
    return 0;
  }
  return SendToClient(g, s);
}

}  // namespace

int RecvFromServer(Gateway& g, SessionRecord& s, int relay_only, const ServerFrameHandler& route) {
  SslHead plain{};
  // Prefix bytes the relay loop read while looking for a frame start the frame.
  const int started = s.ssl_prefix_len;
  s.ssl_prefix_len = 0;
  if (!ReadServerFrame(g, s.ssl.get(), *s.SslInBuf, s.ssl_idle_rounds, &s.ssl_in_progress,
                       &s.ssl_received, false, &plain, s.ssl_prefix, started)) {
    return 0;
  }
  s.server_frame = FrameView::OfServer(*s.SslInBuf, plain);
  if (relay_only) return 1;
  return route ? route(g, s) : 0;
}

int SessionLogon(Gateway& g, SessionRecord& s) {
  const bool service = s.kind.load() == kKindService;
  uint8_t body[kSrvLogonLen];
  if (!EncodeSrvLogon(s.ssl.get(), s.user_code, g.szGatePassword,
                      service ? s.service_domain : nullptr, service ? s.service_name : nullptr,
                      s.product_id, s.product_version, body)) {
    GateLog(g.log, "SSL_get_certificate failed\r\n");
    return 0;
  }
  if (!BuildKestraFrame(*s.SslOutBuf, service ? "14" : "10", body, nullptr, 0)) return 0;
  if (!SendToKestra(g, s.ssl.get(), *s.SslOutBuf, s.ssl_idle_rounds)) return 0;
  if (!RecvFromKestra(g, s.ssl.get(), *s.SslInBuf, s.ssl_idle_rounds)) return 0;

  // The reply must be the logon answer and hold its whole body.
  SrvLogonAns answer{};
  if (!DecodeLogonReply(*s.SslInBuf, service ? "15" : "11", &answer)) {
    GateLog(g.log, "LogonReply not a logon answer\r\n");
    return 0;
  }

  CliLogonAns reply{};
  reply.Result = answer.Result;
  SetText(reply.Message, answer.Message);
  if (answer.Result == 'S') {
    SetText(reply.ServerField5, answer.Field5);
    SetText(reply.Version, "0.1");
    SetText(reply.ServerField6, answer.Field6);
    SetText(reply.ServerField7, answer.Field7);
    SetText(reply.SessionId, answer.SessionId);
    SetText(reply.GateUser, g.szGateUser);
    reply.Kind = static_cast<char>(s.kind.load());
    // Other threads list these fields under the session-table lock. They are set before
    // the reply goes out: a client may use the session id (to open the business-hall
    // relay) as soon as the reply arrives.
    char now[15];
    FormatTimestamp(g.clock, now);
    {
      std::lock_guard<std::mutex> guard(g.sessionTableLock);
      // Kept as the client receives it in the reply (8 bytes, space-padded), so that
      // what the client sends back (the end-session request, the relay token) compares
      // byte for byte.
      snprintf(s.session_id, sizeof s.session_id, "%-8.8s", answer.SessionId);
      memcpy(s.connect_time, now, sizeof now);
      memcpy(s.request_time, now, sizeof now);
    }
    if (!SendClientLogonReply(g, s, service ? "E9" : "E1", reply)) {
      std::lock_guard<std::mutex> guard(g.sessionTableLock);
      s.session_id[0] = '\0';
      return 0;
    }
    return 1;
  }
  GateLog(g.log, "LogonReply Error:%s:IP=%s,UserName=%s\r\n", answer.Message, s.peer_address,
          s.user_code);
  reply.Kind = '0';
  SendClientLogonReply(g, s, "E1", reply);
  return 0;
}

int SslReset(Gateway& g, SessionRecord& s, const ServerFrameHandler& route) {
  // The request's body carries no meaning; it goes out as spaces.
  char body[kMsgHeadLen - kMsgTypeLen];
  memset(body, ' ', sizeof body);
  if (!BuildKestraFrame(*s.SslOutBuf, "20", body, nullptr, 0)) return 0;
  GateLog(g.log, "Do SslReset!\r\n");
  if (!SendToKestra(g, s.ssl.get(), *s.SslOutBuf, s.ssl_idle_rounds)) {
    GateLog(g.log, "SslReset:SendToKestra error!\r\n");
    return 0;
  }
  // Traffic still under way arrives before "21" and goes to the client as usual.
  for (;;) {
    if (!RecvFromServer(g, s, 1, route)) {
      GateLog(g.log, "sslReset:RecvFromKestra error!\r\n");
      return 0;
    }
    if (s.server_frame.has_head() && s.server_frame.TypeIs("21")) break;
    if (!route || !route(g, s)) return 0;
  }

  // Drop the old TLS session without close_notify; the server does the same.
  s.ssl.reset();
  qelt::SslPtr link;
  {
    std::lock_guard<std::mutex> lock(g.sslSetupLock);
    link.reset(SSL_new(g.hSslCtx));
  }
  if (!link) {
    GateLog(g.log, "SslReset:Session_new error!\r\n");
    return 0;
  }
  SSL_set_fd(link.get(), s.server_socket.get());
  int error = 0;
  // The handshake runs outside the set-up lock (the context is safe for concurrent
  // handshakes): a server that stalls one reset must not hold every other session's
  // link set-up and the gateway logon for the length of the idle limit.
  const int result = RunHandshake(g, link.get(), s.ssl_idle_rounds, &error);
  if (result != 1) {
    unsigned long code = 0;
    char text[kSslErrorTextSize];
    LastSslErrorText(&code, text);
    GateLog(g.log, "SSLRESET:client hand shake error code %d\n", static_cast<int>(code));
    GateLog(g.log, "SslReset err:%s\n", text);
    return 0;
  }
  s.ssl = std::move(link);
  s.last_ssl_reset = g.clock.Now();
  GateLog(g.log, "SslReset:OK!\r\n");
  return 1;
}

}  // namespace veld
