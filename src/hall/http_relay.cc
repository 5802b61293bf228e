/*
 * Runs one business-hall relay connection from start to end. HttpSessionThread checks the
 * workstation's token, opens the TLS link to a business-hall server, marks the record linked and
 * hands both ends to RelayLoop. RelayLoop polls both sockets and copies what arrives to the other
 * side in pieces of at most 16 KiB. It returns on a close, a failure or an end request, which it
 * checks after each idle wait of up to a second and after each wake-up. Teardown keeps a fixed
 * order: the SSL object goes before its socket, and the record leaves PtrHttpList before the
 * client socket is closed and the record deleted.
 */
#include "hall/http_relay.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "hall/http_io.h"
#include "hall/http_session.h"
#include "hall/http_ssl_connect.h"
#include "hall/http_token.h"
#include "platform/clock.h"
#include "session/gateway.h"

namespace veld {
namespace {

constexpr int kRelayChunk = 16384;
constexpr int kRelayWaitMs = 1000;

bool EndRequested(const HttpSessionRecord& s) { return s.state == kSslWait || s.end_requested; }

// Copies what arrives on either side to the other until one side closes, fails or the
// connection is told to end.
void RelayLoop(Gateway& g, HttpSessionRecord& s) {
  const int tid = static_cast<int>(gettid());
  SSL* ssl = s.ssl.get();
  char up[kRelayChunk];    // client to server
  char down[kRelayChunk];  // server to client
  for (;;) {
    // Bytes the TLS layer already holds do not make the socket readable.
    const bool pending = SSL_pending(ssl) > 0;
    pollfd fds[2] = {{s.client_socket, POLLIN, 0}, {s.server_socket.get(), POLLIN, 0}};
    // When the TLS layer already holds decrypted bytes, poll only checks and does not wait, so
    // those bytes go to the client now instead of after up to a second.
    const int ready = poll(fds, 2, pending ? 0 : kRelayWaitMs);
    if (ready < 0) continue;
    // A time-out with pending bytes falls through, and the server-side branch below reads them.
    if (ready == 0 && !pending) {
      if (EndRequested(s)) {
        GateLog(g.log, "End HTTP Thread is Happend!\r\n");
        return;
      }
      continue;
    }
    g.tLastActive = g.clock.Now();
    // An end request wins even when data is waiting; that data is not relayed.
    if (EndRequested(s)) {
      GateLog(g.log, "End HTTP Thread is Happend and readfds is signaled!\r\n");
      return;
    }
    if (fds[0].revents != 0) {
      memset(up, 0, sizeof up);
      const int n = HttpSockRecv(s.client_socket, up, sizeof up);
      // Nothing now (interrupted or would block) goes straight back to poll and skips the server
      // side this round; poll reports that side again if it is still readable.
      if (n == 0) continue;
      if (n == -1) {
        GateLog(g.log, "http[%d]: recv clt socket data, clt active close socket!\r\n", tid);
        return;
      }
      if (n < 0) {
        GateLog(g.log, "http[%d] clt socket  recv error:%d!\r\n", tid, -n);
        return;
      }
      // Passing end_requested lets an end request break off a write stuck on a slow server with
      // -ECANCELED, which is logged as a write error.
      const int written = HttpSslWriteAll(g, ssl, up, n, &s.end_requested);
      if (written != n) {
        if (written == -1) {
          GateLog(g.log,
                  "http[%d]: recv clt data and send to server,server active close socket!\r\n",
                  tid);
        } else {
          GateLog(g.log, "http[%d]:recv clt data and send to server,ssl write error,errno:%d!\r\n",
                  tid, -written);
        }
        return;
      }
    }
    // The pending bytes are read even when the server socket itself is not readable.
    if (fds[1].revents != 0 || pending) {
      memset(down, 0, sizeof down);
      const int n = HttpSslRead(g, ssl, down, sizeof down);
      if (n == 0) continue;
      if (n == -1) {
        GateLog(g.log, "http[%d]:ssl sock active close!\r\n", tid);
        return;
      }
      if (n < 0) {
        GateLog(g.log, "http[%d]:ssl sock recv data error:%d!\r\n", tid, -n);
        return;
      }
      // The same give-up flag lets an end request stop a send to a client that has stopped
      // reading.
      const int sent = HttpSockSendAll(s.client_socket, down, n, &s.end_requested);
      if (sent != n) {
        if (sent == -1) {
          GateLog(g.log,
                  "http[%d]:ssl sock recv ssl data and send to clt, clt active close socket!\r\n",
                  tid);
        } else {
          GateLog(g.log, "http[%d]:ssl sock recv ssl data and send to clt error:%d!\r\n", tid,
                  -sent);
        }
        return;
      }
    }
  }
}

}  // namespace

int RemoveFromHttpThreadTable(Gateway& g, HttpSessionRecord* session) {
  std::lock_guard<std::mutex> guard(g.httpTableLock);
  Position pos = g.PtrHttpList.Find(session);
  // A record missing from the table is only logged; the caller still closes and deletes it.
  if (pos == nullptr) {
    GateLog(g.log, "removefromhttpthread table error:pos=NULL\r\n");
    return 0;
  }
  g.PtrHttpList.RemoveAt(pos);
  GateLog(g.log, "removefromhttpthread table is ok!\r\n");
  return 1;
}

void HttpSessionThread(Gateway& g, HttpSessionRecord* session) {
  HttpSessionRecord& s = *session;
  const int keep_alive = 1;
  setsockopt(s.client_socket, SOL_SOCKET, SO_KEEPALIVE, &keep_alive, sizeof keep_alive);

  // A failed token means no server link was made, so only the table removal and client close below
  // apply.
  if (CheckHttpToken(g, s) != 1) {
    GateLog(g.log, "check client http token error!\r\n");
  } else {
    char message[256] = "";
    if (HttpSslConnect(g, message, &s.ssl, &s.server_socket) != 1) {
      GateLog(g.log, "Create http Ssl error!\r\n");
    } else {
      int32_t fresh = kSslNew;
      // The exchange only moves new to linked: a record already told to end keeps its state, and
      // RelayLoop ends at its first check.
      s.state.compare_exchange_strong(fresh, kSslLinked);
      platform::SetNonBlocking(s.client_socket, true);
      RelayLoop(g, s);
    }
    s.ssl.reset();  // the SSL object goes before the socket it is attached to
    s.server_socket.Reset();
  }
  // Out of the table before the socket closes: shutdown may still reach the record's
  // socket through the table, and the descriptor number must not be reused by then.
  RemoveFromHttpThreadTable(g, session);
  close(s.client_socket);
  delete session;
}

}  // namespace veld
