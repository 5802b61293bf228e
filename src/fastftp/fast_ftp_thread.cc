#include "fastftp/fast_ftp_thread.h"

#include <unistd.h>

#include "session/gateway.h"
#include "session/session_thread.h"

namespace veld {

void FastFtpThread(Gateway& g, SessionRecord* session) {
  RemoveFromThreadTable(g, session);
  close(session->client_socket);
  delete session;
}

}  // namespace veld
