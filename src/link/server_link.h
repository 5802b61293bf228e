// TLS I/O on a link to the central server: the SSL connection and its handshake, whole
// server frames read and written over it with idle counting, and the plain server
// frames built and read around them. The client session's half (its logon at the server,
// the frames it hands on, the SSL reset) is in session/server_session.h.
// Thread: whoever owns the link (a session thread, or the gateway's own logon).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>

#include "platform/socket.h"
#include "qelt/ossl_ptr.h"
#include "wire/message_records.h"

namespace veld {

class FzxyBuf;
struct LinkContext;

// Rounds without progress after which a server read or write gives up, and their length.
inline constexpr int kSslIdleRounds = 15000;
inline constexpr int kSslIdleWaitMs = 200;
// How long a write waits for the socket before it tries again.
inline constexpr int kSslWriteWaitMs = 100;

// Makes the TCP connection for SslConnect: fills `message` (256 bytes) and returns 1
// with a connected socket in *sock, or 0 with the failure text. The session thread and
// the gateway logon bind ConnectToKestra with their address list here.
using KestraConnector = std::function<int(char* message, platform::UniqueFd* sock)>;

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

// EncodeSrvLogon: the body of a logon at the central server ("10", "14"): the certificate
// user of the gateway's certificate on `ssl`, `user_code`, `gate_password`, a registered
// service's domain and name (null for a client), and `product` and `version` as
// "%8s%7s". False when `ssl` has no certificate that can be read.
bool EncodeSrvLogon(SSL* ssl, const char* user_code, const char* gate_password,
                    const char* service_domain, const char* service_name, const char* product,
                    const char* version, uint8_t (&body)[kSrvLogonLen]);

// What tells one kind of SSL link from another in the log and the user texts: the
// central-server link, or the business-hall relay's link to its HTTPS server.
struct SslConnectTexts {
  const char* log_prefix;      // put before each log line of the connect ("" or "HTTP ")
  const char* new_failed;      // user text (UTF-8) after the error text when SSL_new fails
  const char* connect_failed;  // user text (UTF-8) before the handshake's error code or text
};
extern const SslConnectTexts kServerLinkTexts;

// SslConnect: connects through `connect` and runs the client handshake with `ctx`.
// Returns 1 with the SSL object in *ssl and its non-blocking socket in *server_socket;
// 0 with a text for the user in `message` (256 bytes) and both outputs empty. A stop
// request seen after the handshake also fails. `idle_rounds` bounds the handshake.
int SslConnect(LinkContext& g, char* message, qelt::SslPtr* ssl, SSL_CTX* ctx,
               platform::UniqueFd* server_socket, const KestraConnector& connect,
               int idle_rounds = kSslIdleRounds, const SslConnectTexts& texts = kServerLinkTexts);

// The size of the crypto library's error text buffer of LastSslErrorText.
inline constexpr int kSslErrorTextSize = 256;

// RunHandshake: runs the client handshake on the non-blocking socket of `ssl`, waiting
// for the socket in rounds of 200 ms (at most `idle_rounds` in a row without progress)
// until the gateway stops. Returns SSL_connect's last result (1: done) and its error
// code in *error.
int RunHandshake(LinkContext& g, SSL* ssl, int idle_rounds, int* error);

// LastSslErrorText: the crypto library's last error code and its text, cut to 200
// characters.
void LastSslErrorText(unsigned long* code, char (&text)[kSslErrorTextSize]);

// ReadServerFrame: reads one server frame (prefix and payload, pieces of at most 2 MiB)
// into `buffer` and expands it. When given, *in_progress and *received follow the frame
// (1 and the bytes so far while it arrives, 0 and 0 when it is done or failed). Returns
// 1, or 0 after logging (with SslReadAll's result when `with_result`). The prefix is
// decoded once as it arrives; the expanded frame's prefix goes to *plain_head when given.
// The first `started` bytes of the prefix (at most 9) may have been read by the caller
// already and are given in `start`.
int ReadServerFrame(LinkContext& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds,
                    int32_t* in_progress, int64_t* received, bool with_result, SslHead* plain_head,
                    const uint8_t* start = nullptr, int started = 0);

// SslWriteAll: writes `length` bytes of `data`, waiting for the socket while it would
// block. Returns length; -1 on a bad argument, an SSL or socket error, a closed link, a
// stop request while it would wait, or more than `idle_rounds` times 200 ms in a row
// without progress (waiting 100 ms at a time). Under a client watch (client_watch.h) it
// also fails as soon as the watch ends.
int SslWriteAll(LinkContext& g, SSL* ssl, const void* data, int length,
                int idle_rounds = kSslIdleRounds);

// SslReadAll: reads exactly `length` bytes into `buffer`. Returns length; -1 on an SSL
// or socket error, a closed link, a stop request while it would wait, or more than
// `idle_rounds` waits of 200 ms in a row without a byte (or when a client watch ends); -2
// for a null buffer, a length below 1 or no SSL.
int SslReadAll(LinkContext& g, SSL* ssl, void* buffer, int length,
               int idle_rounds = kSslIdleRounds);

// SendToKestra: packs the frame in `buffer` by size (TransToKestra) and writes it.
// Returns 1, or 0 (logged).
int SendToKestra(LinkContext& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds = kSslIdleRounds);

// RecvFromKestra: reads one whole server frame into `buffer` and expands it, leaving a
// plain frame (PkgSize = OrgSize). A prefix announcing more than the gateway's
// MaxFrameSize, a short read or a frame that does not expand fails. Returns 1 or 0.
int RecvFromKestra(LinkContext& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds = kSslIdleRounds);

}  // namespace veld
