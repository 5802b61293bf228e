// HttpSessionRecord: one connection on the business-hall relay port. The accept loop
// makes it and adds it to the HTTP table under the HTTP-table lock; its thread owns it
// from then on and releases it after removing it from the table. Other threads touch
// only the atomics and, under the HTTP-table lock, shut the client socket down.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/socket.h"
#include "qelt/ossl_ptr.h"

namespace veld {

struct HttpSessionRecord {
  int client_socket = -1;
  // The link to the business-hall server (HttpSessionThread only). The SSL object is
  // released before the socket it is attached to.
  platform::UniqueFd server_socket;
  qelt::SslPtr ssl;
  std::atomic<int32_t> state{2};  // 2 new, 0 linked, 1 told to end (as ssl_status)
  std::atomic<bool> end_requested{false};
  char peer_address[16] = "";  // the client's IPv4 address on this connection
  char peer_port[6] = "";      // the client's port on this connection, decimal
};

}  // namespace veld
