// SessionRecord: one client connection on the operator, local console or fast-FTP port.
// The accept loop makes it and adds it to the session table under the session-table
// lock; from the moment its thread starts, the thread owns it and releases it after
// removing it from the table. Members other threads touch are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace veld {

// Session kinds.
enum SessionKind : int32_t {
  kKindOperator = 0,
  kKindGroupLeader = 1,
  kKindGateAdmin = 2,
  kKindService = 3,
  kKindFastFtp = 4,
};

// ssl_status values.
enum SslStatus : int32_t {
  kSslLinked = 0,  // the server link is up
  kSslWait = 1,    // told to end: the thread ends itself at its next wake-up
  kSslNew = 2,     // not yet linked to the server
};

struct SessionRecord {
  int client_socket = -1;
  char connect_time[15 + 8] = "";  // "%04d%02d%02d%02d%02d%02d", or GBK "not yet logged in"
  std::atomic<int32_t> kind{kKindOperator};
  char peer_address[16] = "";
  char peer_port[6] = "";
  char gate_user[9] = "";
  char gate_password[9] = "";
  std::atomic<int32_t> ssl_status{kSslNew};
  // Set by shutdown for every session, linked or not: a session still logging in or
  // connecting must end too before the shared state goes away.
  std::atomic<bool> end_requested{false};
};

}  // namespace veld
