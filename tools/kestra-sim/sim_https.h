// The HTTPS endpoint that stands behind the gateway's business-hall relay: TLS with the
// simulator's certificate (client certificate required, as on the gateway links), then
// HTTP/1.1 requests answered with a small text page that names the request and echoes
// its body. Runs on the connection's own thread, which owns the socket.
#pragma once

#include <string>

#include "kestra-sim/sim_core.h"
#include "platform/socket.h"

namespace veld::sim {

// Serves one connection until the peer closes, sends "Connection: close", sends a
// malformed request, or the simulator stops.
void ServeHttps(SimCore& core, platform::UniqueFd fd, const std::string& peer);

}  // namespace veld::sim
