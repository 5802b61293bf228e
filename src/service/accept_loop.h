// The four listening ports and the accept loop that starts one thread per accepted
// connection. Gateway thread only.
#pragma once

#include "platform/socket.h"

namespace veld {

struct Gateway;

// The listening sockets: GatePort (operators), GatePort + 1 (local console, 127.0.0.1
// peers only), GatePort + 2 (business-hall relay) and FastFTPPort.
struct ListenSockets {
  platform::UniqueFd operator_port;
  platform::UniqueFd console_port;
  platform::UniqueFd http_port;
  platform::UniqueFd fast_ftp_port;

  void CloseAll();
};

// BindListenSockets: creates the four sockets and binds them at the configured listen
// address. Start-up calls it before the logon to the central server, so that a port in
// use ends the start before anything is sent there: a bound socket keeps every other
// socket off the port, and a server already listening on it makes the bind fail.
// ListenOnSockets: listens on the bound sockets (after the logon, where start-up always
// did), so that a port accepts connections only once the gateway is about to serve
// them; a port that accepts means a gateway that runs, as scripts and tests take it.
// (Only another SO_REUSEADDR socket bound without listening can slip past the bind; its
// listen then makes ours fail here, named the same way.)
// Both return false after logging the failure (which names the setting, the address,
// the port and the reason), reporting it as a service error and writing it to the
// start-up error file.
bool BindListenSockets(Gateway& g, ListenSockets& sockets);
bool ListenOnSockets(Gateway& g, ListenSockets& sockets);

// Accepts connections until hServerStopEvent is set. REQUIRES: ListenOnSockets
// succeeded.
void AcceptLoop(Gateway& g, ListenSockets& sockets);

}  // namespace veld
