// The relay's TLS link to a business-hall server: a TCP connection to an address of
// PtrHttpServerList (through ConnectToKestra, so proxy and dial-up settings apply as
// for the central server) and a client handshake with the gateway's own context.
// Thread: the relay connection's own thread.
#pragma once

#include "platform/socket.h"
#include "qelt/ossl_ptr.h"

namespace veld {

struct Gateway;

// How long the handshake with a business-hall server may make no progress: rounds of
// 200 ms (30 seconds), so a server that takes the connection and never answers does
// not hold the relay thread.
inline constexpr int kHttpHandshakeRounds = 150;

// HttpSslConnect: connects to a business-hall server and runs the handshake with
// g.hSslCtx. Returns 1 with the SSL object in *ssl and its non-blocking socket in
// *server_socket; 0 with the failure text in `message` (256 bytes) and both outputs
// empty. An empty server list fails at once: the central server's settings are never
// used for the relay.
int HttpSslConnect(Gateway& g, char* message, qelt::SslPtr* ssl, platform::UniqueFd* server_socket);

}  // namespace veld
