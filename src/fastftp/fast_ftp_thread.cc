#include "fastftp/fast_ftp_thread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/gate_log.h"
#include "fastftp/fast_ftp_recv.h"
#include "link/connect.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "services/client_link.h"
#include "services/session_buffers.h"
#include "services/session_record.h"
#include "session/gateway.h"
#include "session/message_routing.h"
#include "session/session_thread.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

constexpr char kLoginIdentifier[] = "fast_ftp";

bool EndRequested(const Gateway& g, const SessionRecord& s) {
  return s.ssl_status == kSslWait || s.end_requested || g.hServerStopEvent.IsSet();
}

// How long the client may go on sending after the connect failure text.
constexpr int kLingerMs = 2000;

// Ends the client link after the connect failure text. The client may already be sending
// its first frame (this channel has no greeting to wait for): closing with its bytes
// unread would reset the connection, and the reset can destroy the text before the
// client reads it. So the gateway's end is shut for sending and what still comes is read
// and dropped until the client closes, the time is up or the gateway stops.
void LingerBeforeClose(Gateway& g, int fd) {
  shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  char scratch[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd set[2] = {{fd, POLLIN, 0}, {g.hServerStopEvent.fd(), POLLIN, 0}};
    const int ready = poll(set, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || set[0].revents == 0) return;
    const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

// The request time the session listings show; they read it under the session-table lock.
void StampRequestTime(Gateway& g, SessionRecord& s) {
  char now[15];
  FormatTimestamp(g.clock, now);
  std::lock_guard<std::mutex> guard(g.sessionTableLock);
  memcpy(s.request_time, now, sizeof now);
}

// One server frame: read whole, expanded, viewed once and routed to the client.
int RelayServerSide(Gateway& g, SessionRecord& s) {
  SslHead plain{};
  if (FastFtpRecvFrame(g, s.server_socket.get(), *s.SslInBuf, &plain) != 1) return 0;
  s.server_frame = FrameView::OfServer(*s.SslInBuf, plain);
  return RouteServerMessage(g, s);
}

// Relays until a side closes, a read or send fails or the session must end.
void RelayLoop(Gateway& g, SessionRecord& s) {
  const ClientFrameHandler to_server = [&g](SessionRecord& rec) {
    return RelayClientFrame(g, rec);
  };
  for (;;) {
    ReleaseDoneFrames(s);  // a waiting session holds no large frame
    // The stop event wakes the wait at once; it counts as a time-out.
    pollfd set[3] = {{s.client_socket, POLLIN, 0},
                     {s.server_link_up ? s.server_socket.get() : -1, POLLIN, 0},
                     {g.hServerStopEvent.fd(), POLLIN, 0}};
    const int ready = poll(set, 3, kFastFtpWaitMs);
    if (ready < 0) continue;
    constexpr short kGone = POLLIN | POLLHUP | POLLERR;
    const bool client = (set[0].revents & kGone) != 0;
    const bool server = (set[1].revents & kGone) != 0;
    if (!client && !server) {
      if (EndRequested(g, s)) {
        GateLog(g.log, "End Faster_Ftp Thread is Happend!\r\n");
        return;
      }
      continue;
    }
    g.tLastActive = g.clock.Now();
    if (EndRequested(g, s)) {
      // A server frame is always read whole before the loop waits again.
      if (s.ssl_in_progress == 0) {
        g.log.Show("ssl_status==wait\r\n");
        GateLog(g.log, "End Thread is Happend!\r\n");
        return;
      }
      g.log.Show("ssl_status!=wait\r\n");
    }
    if (client) {
      StampRequestTime(g, s);
      if (RecvFromClient(g, s, to_server) == 0) return;
    }
    if (server) {
      StampRequestTime(g, s);
      if (RelayServerSide(g, s) == 0) return;
    }
  }
}

}  // namespace

void FastFtpThread(Gateway& g, SessionRecord* session) {
  std::unique_ptr<SessionRecord> owned(session);
  SessionRecord& s = *session;
  const int keep_alive = 1;
  setsockopt(s.client_socket, SOL_SOCKET, SO_KEEPALIVE, &keep_alive, sizeof keep_alive);
  InitSessionBuffers(g, s);

  char text[256] = "";
  platform::UniqueFd server;
  // The single KestraIp address serves the TLS sessions, never this plain link.
  ConnectOptions options;
  options.settings_when_empty = false;
  if (EndRequested(g, s) || ConnectToKestra(g, text, &server, g.FastFtpAddrList, options) != 1) {
    SendLogonFailure(g, s, text);
    GateLog(g.log, "faster ftp create connection failed!\r\n");
    LingerBeforeClose(g, s.client_socket);
  } else {
    {
      std::lock_guard<std::mutex> guard(g.sessionTableLock);
      snprintf(s.user_code, sizeof s.user_code, "%s", kLoginIdentifier);
    }
    int32_t fresh = kSslNew;
    s.ssl_status.compare_exchange_strong(fresh, kSslLinked);
    s.last_ssl_reset = g.clock.Now();
    s.server_socket = std::move(server);
    s.server_link_up = true;
    platform::SetNonBlocking(s.client_socket, true);
    platform::SetNonBlocking(s.server_socket.get(), true);
    s.des_in_progress = 0;
    s.ssl_in_progress = 0;
    RelayLoop(g, s);
  }
  s.server_link_up = false;
  s.server_socket.Reset();
  ReleaseSessionConnection(g, session);
}

}  // namespace veld
