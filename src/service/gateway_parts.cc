#include "service/gateway_parts.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "hall/http_session.h"
#include "platform/event.h"
#include "session/gateway.h"

namespace veld {
namespace {

// Holds a connection until the peer closes it, the session is told to end or the
// gateway stops; what the peer sends is read and dropped. Wakes at least every 5
// seconds, as a session thread does.
void HoldConnection(Gateway& g, int socket, const std::atomic<int32_t>& status,
                    const std::atomic<bool>& end_requested) {
  char buffer[4096];
  const int fds[2] = {socket, g.hServerStopEvent.fd()};
  while (status != kSslWait && !end_requested && g.bServiceStopping == 0) {
    int ready = platform::WaitForAny(fds, 2, 5000);
    if (ready == -1) continue;
    if (ready != 0) break;
    ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) break;
  }
}

}  // namespace

int BasicGatewayParts::GateLogon(Gateway&, char* message) {
  message[0] = '\0';
  return 0;
}

void BasicGatewayParts::ReleaseCrypto(Gateway& g) {
  if (g.hSslCtx != nullptr) SSL_CTX_free(g.hSslCtx);
  g.hSslCtx = nullptr;
}

void BasicGatewayParts::ClientSessionThread(Gateway& g, SessionRecord* session) {
  HoldConnection(g, session->client_socket, session->ssl_status, session->end_requested);
  RemoveFromThreadTable(g, session);
  close(session->client_socket);
  delete session;
}

void BasicGatewayParts::FastFtpThread(Gateway& g, SessionRecord* session) {
  ClientSessionThread(g, session);
}

void BasicGatewayParts::HttpRelayThread(Gateway& g, HttpSessionRecord* session) {
  HoldConnection(g, session->client_socket, session->state, session->end_requested);
  RemoveFromHttpTable(g, session);
  close(session->client_socket);
  delete session;
}

namespace {

// Takes `record` out of `table` under `lock`; true when it was there.
template <class Record>
bool RemoveFromTable(TypedList<Record>& table, std::mutex& lock, Record* record) {
  std::lock_guard<std::mutex> guard(lock);
  Position pos = table.Find(record);
  if (pos == nullptr) return false;
  table.RemoveAt(pos);
  return true;
}

}  // namespace

bool RemoveFromHttpTable(Gateway& g, HttpSessionRecord* session) {
  return RemoveFromTable(g.PtrHttpList, g.httpTableLock, session);
}

}  // namespace veld
