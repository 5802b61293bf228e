// The client session's half of its server link: the client's logon at the central
// server, whole server frames handed on to the router, and the SSL reset that renews the
// TLS session on the same TCP connection. Session thread only.
#pragma once

#include <functional>

namespace veld {

struct Gateway;
struct SessionRecord;

// Hands a complete server frame in s.SslInBuf to the client (the router's server side).
// Returns 1 to continue the session, 0 to end it.
using ServerFrameHandler = std::function<int(Gateway& g, SessionRecord& s)>;

// SessionLogon: logs the client of `s` on at the server ("10", "14" for kind 3) over
// s.ssl, with the certificate user of the gateway's certificate on the link, s.user_code,
// g.szGatePassword, the service identity (kind 3) and the client's product and version.
// When the server answers with the right type, the client gets "E1" ("E9" for an
// accepted service) through SendToClient. Returns 1 when the server accepted (then
// s.session_id, s.connect_time and s.request_time are set); 0 otherwise.
// REQUIRES: InitSessionBuffers was called and s.ssl is up.
int SessionLogon(Gateway& g, SessionRecord& s);

// RecvFromServer: reads one whole server frame from s.ssl into s.SslInBuf, expands it
// and views it once into s.server_frame; unless `relay_only` is set, hands it to `route` and
// returns its result. Returns 1 with relay_only set, 0 on any receive or expansion failure (the
// session ends).
int RecvFromServer(Gateway& g, SessionRecord& s, int relay_only, const ServerFrameHandler& route);

// SslReset: sends "20", hands every frame that arrives before "21" to `route`, then
// drops the TLS session (no close_notify) and runs a fresh handshake on the same socket
// under g.sslSetupLock. Returns 1 with the new SSL object in s.ssl and s.last_ssl_reset
// stamped; 0 when the session must end.
int SslReset(Gateway& g, SessionRecord& s, const ServerFrameHandler& route);

}  // namespace veld
