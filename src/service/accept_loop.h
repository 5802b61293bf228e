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

// Creates, binds and listens on the four ports at the configured listen address.
// Start-up calls it before the logon to the central server: on Linux a port is only
// taken for good by listen() (two sockets with SO_REUSEADDR may both bind it while
// neither listens), so both steps run early; connections that arrive before the accept
// loop runs wait in the kernel's queue. Returns false after logging the failure (which
// names the setting, the address, the port and the reason), reporting it as a service
// error and writing it to the start-up error file.
bool OpenListenSockets(Gateway& g, ListenSockets& sockets);

// Accepts connections until hServerStopEvent is set. REQUIRES: OpenListenSockets
// succeeded.
void AcceptLoop(Gateway& g, ListenSockets& sockets);

}  // namespace veld
