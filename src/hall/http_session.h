// HttpSessionRecord: one connection on the business-hall relay port. The accept loop
// makes it and adds it to the HTTP table under the HTTP-table lock; its thread owns it
// from then on and releases it after removing it from the table.
#pragma once

#include <atomic>
#include <cstdint>

namespace veld {

struct HttpSessionRecord {
  int client_socket = -1;
  std::atomic<int32_t> state{2};  // 2 new, 0 linked, 1 told to end (as ssl_status)
  std::atomic<bool> end_requested{false};
  char peer_address[16] = "";
  char peer_port[6] = "";
};

}  // namespace veld
