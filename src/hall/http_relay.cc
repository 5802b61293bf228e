#include "hall/http_relay.h"

#include <unistd.h>

#include "hall/http_session.h"
#include "session/gateway.h"

namespace veld {

void HttpSessionThread(Gateway& g, HttpSessionRecord* session) {
  close(session->client_socket);
  {
    std::lock_guard<std::mutex> guard(g.httpTableLock);
    Position pos = g.PtrHttpList.Find(session);
    if (pos != nullptr) g.PtrHttpList.RemoveAt(pos);
  }
  delete session;
}

}  // namespace veld
