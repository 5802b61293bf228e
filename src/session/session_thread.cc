#include "session/session_thread.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "base/gate_log.h"
#include "link/client_watch.h"
#include "link/connect.h"
#include "link/gate_logon.h"
#include "link/server_link.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/journal.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "platform/worker_threads.h"
#include "services/client_link.h"
#include "services/local_dispatch.h"
#include "services/operator_login.h"
#include "services/refusal_log.h"
#include "services/session_buffers.h"
#include "services/session_record.h"
#include "session/gateway.h"
#include "session/message_routing.h"
#include "session/server_session.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

constexpr int kMessageSize = 256;
constexpr size_t kReplyMessageMax = 77;  // characters of the reply's message field
constexpr size_t kReplyMessageCut = 74;  // kept before "..." when a message is too long
constexpr int kRefusalPauseMs = 1000;
// The logoff's answer is read and dropped; a server that stays silent must not hold the
// thread for the long idle limit of a business frame (25 rounds of 200 ms).
constexpr int kLogoffIdleRounds = 25;

bool EndRequested(const Gateway& g, const SessionRecord& s) {
  return s.ssl_status == kSslWait || s.end_requested || g.hServerStopEvent.IsSet();
}

// The same inside the relay loop, whose one poll per wait also watches the stop event:
// `stop_seen` is what that poll said of it, so no second look at the event is needed.
bool EndRequestedAfterPoll(const SessionRecord& s, bool stop_seen) {
  return stop_seen || s.ssl_status == kSslWait || s.end_requested;
}

// True when the server link holds data for a frame. With decrypted bytes already in the
// SSL object that is known at once. Otherwise one read of the prefix's first bytes
// (kept in s.ssl_prefix for the frame read) takes the readable socket's records: TLS
// records that carry no data (the session tickets a server sends after each handshake)
// are consumed by it, so a readable socket without a frame does not hold the session in
// a read while its client waits. Errors are left to the frame read that follows, which
// reports them.
bool ServerDataWaiting(SessionRecord& s) {
  if (s.ssl_prefix_len > 0 || SSL_pending(s.ssl.get()) > 0) return true;
  ERR_clear_error();
  const int n = SSL_read(s.ssl.get(), s.ssl_prefix, sizeof s.ssl_prefix);
  if (n > 0) {
    s.ssl_prefix_len = n;
    return true;
  }
  const int err = SSL_get_error(s.ssl.get(), n);
  return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
}

// Step 7: relays until a side closes, an operation fails or the session must end.
void RelayLoop(Gateway& g, SessionRecord& s) {
  const ServerFrameHandler route = RouteServerMessage;
  const ClientFrameHandler handler = [&g](SessionRecord& rec) {
    return RouteClientMessage(g, rec);
  };
  for (;;) {
    const time_t now = g.clock.Now();
    if (g.GateConfig.ResetTime > 0 && now - s.last_ssl_reset >= g.GateConfig.ResetTime &&
        s.des_in_progress == 0 && s.ssl_in_progress == 0) {
      if (SslReset(g, s, route) != 1) break;
      s.last_ssl_reset = g.clock.Now();
    }
    ReleaseDoneFrames(s);  // a waiting session holds no large frame
    // The stop event wakes the wait at once; the server socket only while linked.
    const int fds[3] = {s.client_socket, s.server_link_up ? s.server_socket.get() : -1,
                        g.hServerStopEvent.fd()};
    pollfd set[3];
    for (int i = 0; i < 3; ++i) set[i] = pollfd{fds[i], POLLIN, 0};
    const int ready = poll(set, 3, kSessionWaitMs);
    if (ready < 0) continue;
    const bool stop_seen = (set[2].revents & POLLIN) != 0;
    if (ready == 0) {
      if (EndRequestedAfterPoll(s, false)) {
        GateLog(g.log, "End Thread is Happend!\r\n");
        break;
      }
      continue;
    }
    g.tLastActive = g.clock.Now();
    if (EndRequestedAfterPoll(s, stop_seen)) {
      if (s.ssl_in_progress == 0) {
        GateLog(g.log, "ssl_status==wait\r\n");
        GateLog(g.log, "End Thread is Happend!\r\n");
        break;
      }
      GateLog(g.log, "ssl_status!=wait\r\n");
    }
    constexpr short kGone = POLLIN | POLLHUP | POLLERR;
    if ((set[0].revents & kGone) != 0 && RecvFromClient(g, s, handler) == 0) break;
    if (s.server_link_up && (set[1].revents & kGone) != 0 && ServerDataWaiting(s)) {
      if (RecvFromServer(g, s, 0, route) == 0) break;
      // Frames already decrypted inside the SSL object never make the socket readable.
      bool failed = false;
      while (!failed && SSL_pending(s.ssl.get()) > 0) failed = RecvFromServer(g, s, 0, route) == 0;
      if (failed) break;
    }
  }
}

int MaxSessions(const Gateway& g) {
  return g.GateConfig.MaxSessions > 0 ? g.GateConfig.MaxSessions : kDefaultMaxSessions;
}

// Counts a session whose client logged on against MaxSessions; false when that many are
// logged on already. The gate administrator on the local console is never refused.
bool ClaimSessionSlot(Gateway& g, SessionRecord& s) {
  if (s.kind == kKindGateAdmin) {
    s.logged_in = true;
    ++g.nLogons;
    return true;
  }
  const int limit = MaxSessions(g);
  int now = g.nLoggedIn.load();
  do {
    if (now >= limit) {
      ++g.nSessionsFull;
      return false;
    }
  } while (!g.nLoggedIn.compare_exchange_weak(now, now + 1));
  s.logged_in = true;
  ++g.nLogons;
  return true;
}

}  // namespace

int SendLogonFailure(Gateway& g, SessionRecord& s, const char* message) {
  GateLog(g.log, "LogonReply Error:%s\r\n", message);
  CliLogonAns answer{};
  answer.Result = 'F';
  answer.Kind = ' ';
  if (strlen(message) > kReplyMessageMax) {
    // Cut at a character boundary: an error text of odd length may stand before a GBK text.
    const size_t keep = platform::GbkPrefixLength(message, kReplyMessageCut);
    snprintf(answer.Message, sizeof answer.Message, "%.*s...", static_cast<int>(keep), message);
  } else {
    snprintf(answer.Message, sizeof answer.Message, "%s", message);
  }
  uint8_t frame[kTxbLen + kMsgHeadLen];
  TxbHead head{static_cast<int32_t>(kMsgHeadLen), '0', static_cast<int32_t>(kMsgHeadLen), ""};
  memset(head.TxbFiller, ' ', 8);
  EncodeRecord(head, kTxbHeadOut, frame, kTxbLen);
  memcpy(frame + kTxbLen, "E1", kMsgTypeLen);
  EncodeRecord(answer, kCliLogonAnsOut, frame + kTxbLen + kMsgTypeLen, kCliLogonAnsLen);
  const auto size = static_cast<int64_t>(sizeof frame);
  if (s.DesOutBuf->SetSize(size) == size && s.DesOutBuf->MemcpyToFzxy(0, frame, size) == size) {
    SendToClient(g, s);
  }
  return 0;
}

int RemoveFromThreadTable(Gateway& g, SessionRecord* session) {
  std::lock_guard<std::mutex> guard(g.sessionTableLock);
  Position pos = g.PtrThreadList.Find(session);
  if (pos == nullptr) {
    GateLog(g.log, "removefromthread table error:pos=NULL\r\n");
    return 0;
  }
  if (g.PtrThreadList.RemoveAt(pos) >= 0) {
    // A connection that never logged on is summarised per address with the refusals.
    if (!session->logged_in && session->kind != kKindFastFtp) {
      g.refusalLog.Write(session->peer_address, "removefromthread table is ok!\r\n");
    } else {
      GateLog(g.log, "removefromthread table is ok!\r\n");
    }
  } else if (session->kind != kKindGateAdmin) {
    GateLog(g.log, "removefromthread table error:pos=-1\r\n");
  }
  return 1;
}

void ClientSessionThread(Gateway& g, SessionRecord* session) {
  std::unique_ptr<SessionRecord> owned(session);
  SessionRecord& s = *session;
  // This thread's log lines name the client in the journal: its address now, its user
  // once the logon is accepted.
  platform::ScopedLogContext log_context(s.peer_address);
  const int keep_alive = 1;
  setsockopt(s.client_socket, SOL_SOCKET, SO_KEEPALIVE, &keep_alive, sizeof keep_alive);
  InitSessionBuffers(g, s);

  char message[kMessageSize] = "";
  std::string logon_user;
  if (CheckClientPassword(g, s, message, &logon_user) != 1) {
    // Named by user and address; repeats of the same line from the same address are
    // summarised by the refusal log.
    g.refusalLog.Write(s.peer_address,
                       "check client password error!:IP=" + std::string(s.peer_address) +
                           ",UserName=" + logon_user + "\r\n");
    g.hServerStopEvent.Wait(kRefusalPauseMs);
  } else if (!ClaimSessionSlot(g, s)) {
    GateLog(g.log, "MaxSessions=%d reached:IP=%s,UserName=%s\r\n", MaxSessions(g), s.peer_address,
            s.user_code);
    SendLogonFailure(g, s, GBK("VELD网关登录用户数已达上限,请稍候再尝试登录!\r\n"));
  } else {
    log_context.SetUser(s.user_code);
    // Making the server link ends when the client goes or ServerConnectTimeout passes.
    const int connect_timeout = g.GateConfig.ServerConnectTimeout > 0
                                    ? g.GateConfig.ServerConnectTimeout
                                    : kDefaultServerConnectTimeout;
    std::optional<ScopedClientWatch> watch(
        std::in_place, s.client_socket,
        std::chrono::steady_clock::now() + std::chrono::seconds(connect_timeout));
    auto& list = s.kind == kKindService ? g.ServerAddrList : g.ClientAddrList;
    const KestraConnector connect = [&g, &list](char* text, platform::UniqueFd* sock) {
      return ConnectToKestra(g, text, sock, list);
    };
    if (EndRequested(g, s) || SslConnect(g, message, &s.ssl, g.hSslCtx, &s.server_socket, connect,
                                         s.ssl_idle_rounds) != 1) {
      SendLogonFailure(g, s, message);
      GateLog(g.log, "CreateSsl error!:IP=%s,UserName=%s\r\n", s.peer_address, s.user_code);
    } else {
      int32_t fresh = kSslNew;
      s.ssl_status.compare_exchange_strong(fresh, kSslLinked);
      s.last_ssl_reset = g.clock.Now();
      if (SessionLogon(g, s) != 1) {
        GateLog(g.log, "Can not login to kestra!:IP=%s,UserName=%s\r\n", s.peer_address,
                s.user_code);
      } else {
        watch.reset();  // the link is made: the relay's waits have limits of their own
        s.server_link_up = true;
        platform::SetNonBlocking(s.client_socket, true);
        platform::SetNonBlocking(s.server_socket.get(), true);
        s.des_in_progress = 0;
        s.ssl_in_progress = 0;
        s.last_ssl_reset = g.clock.Now();
        // The handshake and the logon were the deepest the stack goes; the relay keeps
        // only what it uses.
        platform::ReleaseIdleStack();
        RelayLoop(g, s);
        Logoff(g, s.ssl.get(), s.user_code, kLogoffPassword, s.kind,
               std::min(s.ssl_idle_rounds, kLogoffIdleRounds));
      }
    }
    s.ssl.reset();  // the SSL object goes before the socket it is attached to
    s.server_socket.Reset();
  }
  ReleaseSessionConnection(g, session);
}

void ReleaseSessionConnection(Gateway& g, SessionRecord* session) {
  SessionRecord& s = *session;
  RemoveFromThreadTable(g, session);
  const bool was_logged_in = s.logged_in.exchange(false);
  if (was_logged_in && s.kind != kKindGateAdmin) --g.nLoggedIn;
  if (!was_logged_in && s.kind != kKindFastFtp) ++g.nNoLogon;
  close(s.client_socket);
  s.client_socket = -1;
  for (auto* buffer : {&s.DesInBuf, &s.DesOutBuf, &s.SslInBuf, &s.SslOutBuf}) {
    if (*buffer) (*buffer)->Clear();
  }
}

}  // namespace veld
