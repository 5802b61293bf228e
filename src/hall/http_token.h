// The token that opens a business-hall relay connection: 48 bytes the workstation sends
// first, unencrypted. Bytes 0-7 are the login identifier of its client session as the
// session record stores it, 8-15 the session's server-side identifier, 16-47 HashHex
// over the connection's own peer address ("%-24s"), peer port ("%-6s") and the
// session's 16-byte key, so a token is good for one connection only.
// Thread: the relay connection's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veld {

struct Gateway;
struct HttpSessionRecord;

inline constexpr size_t kHttpTokenLen = 48;
inline constexpr size_t kHttpTokenIdLen = 8;
inline constexpr size_t kHttpTokenDigestLen = 32;

// HttpTokenDigest: the 32 hex characters a token carries for a connection from
// `peer_address` port `peer_port` of the session with `session_key`.
std::string HttpTokenDigest(const char* peer_address, const char* peer_port,
                            const uint8_t (&session_key)[16]);

// FindSessionByToken: under the session-table lock, looks for a client session that
// completed the local login and the server logon (server link up, not told to end, not
// a fast-FTP connection) whose login identifier and server-side identifier equal the 8
// bytes at `login_id` and `session_id`. Returns 1 with its session key copied to `key`;
// else 0.
int FindSessionByToken(Gateway& g, const char* login_id, const char* session_id,
                       uint8_t (&key)[16]);

// ReadHttpToken: collects the 48 token bytes from the client socket across reads, for
// at most GateConfig.HttpTokenTimeout seconds, giving up early when the gateway stops
// or the connection is told to end. Returns 1 with all 48 bytes; 0 when the time ran
// out, the peer closed or sent fewer, or the read failed (the last two on the console).
int ReadHttpToken(Gateway& g, HttpSessionRecord& session, char (&token)[kHttpTokenLen]);

// CheckHttpToken: reads the token and checks it against the live sessions and this
// connection's address and port. Returns 1 when it is valid, else 0.
int CheckHttpToken(Gateway& g, HttpSessionRecord& session);

}  // namespace veld
