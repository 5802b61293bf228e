// The server link of a session: the SSL connection to the central server (set-up and
// logon of the client), whole server frames read and written over it with idle
// counting, and the SSL reset that renews the TLS session on the same TCP connection.
// Session thread only (or the thread that owns the link, e.g. the gateway's own logon).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>

#include "platform/socket.h"
#include "qelt/ossl_ptr.h"
#include "relay/message_records.h"

namespace veld {

class FzxyBuf;
struct Gateway;
struct SessionRecord;

// Rounds without progress after which a server read or write gives up, and their length.
inline constexpr int kSslIdleRounds = 15000;
inline constexpr int kSslIdleWaitMs = 200;
// How long a write waits for the socket before it tries again.
inline constexpr int kSslWriteWaitMs = 100;

// Makes the TCP connection for SslConnect: fills `message` (256 bytes) and returns 1
// with a connected socket in *sock, or 0 with the failure text. The session thread and
// the gateway logon bind ConnectToKestra with their address list here.
using KestraConnector = std::function<int(char* message, platform::UniqueFd* sock)>;

// Hands a complete server frame in s.SslInBuf to the client (the router's server side).
// Returns 1 to continue the session, 0 to end it.
using ServerFrameHandler = std::function<int(Gateway& g, SessionRecord& s)>;

// BuildKestraFrame: sizes `buffer` to one plain server frame (prefix with PkgSize =
// OrgSize = 128 + data_len, ZipFlag '0') holding `msg_type` (2 characters), the 126-byte
// `head` and `data_len` bytes of `data`. Returns 1, or 0 when the buffer cannot hold it.
int BuildKestraFrame(FzxyBuf& buffer, const char* msg_type, const void* head, const void* data,
                     uint32_t data_len);

// ReadMsgType: copies the 2-character MSGTYPE of the frame in `buffer` (prefix length
// `prefix_len`) into `type` (3 bytes, terminated). Returns false when the frame is too
// short to hold a message head (prefix + 128 bytes).
bool ReadMsgType(FzxyBuf& buffer, int64_t prefix_len, char* type);

// DecodeLogonReply: decodes the server's logon answer from the plain frame in `buffer`.
// Returns 1 when the frame's MSGTYPE is `type` and it holds the whole body; 0 otherwise
// (*answer untouched).
int DecodeLogonReply(FzxyBuf& buffer, const char* type, SrvLogonAns* answer);

// SslConnect: connects through `connect` and runs the client handshake with `ctx`.
// Returns 1 with the SSL object in *ssl and its non-blocking socket in *server_socket;
// 0 with a text for the user in `message` (256 bytes) and both outputs empty. A stop
// request seen after the handshake also fails. `idle_rounds` bounds the handshake.
int SslConnect(Gateway& g, char* message, qelt::SslPtr* ssl, SSL_CTX* ctx,
               platform::UniqueFd* server_socket, const KestraConnector& connect,
               int idle_rounds = kSslIdleRounds);

// SessionLogon: logs the client of `s` on at the server ("10", "14" for kind 3) over
// s.ssl, with the certificate user of the gateway's certificate on the link, s.user_code,
// g.szGatePassword, the service identity (kind 3) and the client's product and version.
// When the server answers with the right type, the client gets "E1" ("E9" for an
// accepted service) through SendToClient. Returns 1 when the server accepted (then
// s.session_id, s.connect_time and s.request_time are set); 0 otherwise.
// REQUIRES: InitSessionBuffers was called and s.ssl is up.
int SessionLogon(Gateway& g, SessionRecord& s);

// SslWriteAll: writes `length` bytes of `data`, waiting for the socket while it would
// block. Returns length; -1 on a bad argument, an SSL or socket error, a closed link, a
// stop request while it would wait, or more than `idle_rounds` waits of 100 ms in a row
// without progress.
int SslWriteAll(Gateway& g, SSL* ssl, const void* data, int length,
                int idle_rounds = kSslIdleRounds);

// SslReadAll: reads exactly `length` bytes into `buffer`. Returns length; -1 on an SSL
// or socket error, a closed link, a stop request while it would wait, or more than
// `idle_rounds` waits of 200 ms in a row without a byte; -2 for a null buffer, a length below 1 or
// no SSL.
int SslReadAll(Gateway& g, SSL* ssl, void* buffer, int length, int idle_rounds = kSslIdleRounds);

// SendToKestra: packs the frame in `buffer` by size (TransToKestra) and writes it.
// Returns 1, or 0 (logged).
int SendToKestra(Gateway& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds = kSslIdleRounds);

// RecvFromKestra: reads one whole server frame into `buffer` and expands it, leaving a
// plain frame (PkgSize = OrgSize). A prefix announcing more than the gateway's
// MaxFrameSize, a short read or a frame that does not expand fails. Returns 1 or 0.
int RecvFromKestra(Gateway& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds = kSslIdleRounds);

// RecvFromServer: reads one whole server frame from s.ssl into s.SslInBuf and expands
// it; unless `relay_only` is set, hands it to `route` and returns its result. Returns 1
// with relay_only set, 0 on any receive or expansion failure (the session ends).
int RecvFromServer(Gateway& g, SessionRecord& s, int relay_only, const ServerFrameHandler& route);

// SslReset: sends "20", hands every frame that arrives before "21" to `route`, then
// drops the TLS session (no close_notify) and runs a fresh handshake on the same socket
// under g.sslSetupLock. Returns 1 with the new SSL object in s.ssl and s.last_ssl_reset
// stamped; 0 when the session must end.
int SslReset(Gateway& g, SessionRecord& s, const ServerFrameHandler& route);

}  // namespace veld
