// The operator login: the challenge, the check of a client's logon frame against the gate
// identity and the permission tables, the session key and the service-right check.
// Runs on the session's own thread before anything is relayed; the tables are read under
// the Gateway's rightTableLock (shared), the session record is the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veld {

struct ServicesContext;
struct SessionRecord;

inline constexpr size_t kChallengeLen = 16;

// MakeChallenge: 8 random bytes as 16 lower-case hexadecimal characters and a NUL.
// Returns 1; 0 when the random source fails (`out` is then "" and must not be sent).
int MakeChallenge(char (&out)[kChallengeLen + 1]);

// MakeSessionKey: `key` := the 16-byte digest of the bytes of `text`. Returns 1, or 0
// when the digest fails (`key` is then zeroed).
int MakeSessionKey(std::string_view text, uint8_t (&key)[16]);

// CheckServiceRight: 1 when a user-right record of s.user_code (in table order) has right
// kind 'S', the service name `name` and either the domain `domain` or the domain "*ALL"
// followed by 12 spaces; exact comparisons over the 16-character texts. 0 otherwise.
// Takes rightTableLock shared; the caller must not hold it.
int CheckServiceRight(ServicesContext& g, const SessionRecord& s, const char* domain,
                      const char* name);

// CheckClientPassword: sends the challenge on s.client_socket, reads the plain logon
// frame and checks it: a gate administrator (s.kind preset to 2) against szGateUser and
// szGatePassword, otherwise a group leader (groups are searched first), an operator or
// a registered service against the tables. On success sets s.kind, s.session_key,
// s.user_code, s.group_code, s.product_id, s.product_version (and for a service
// s.service_domain, s.service_name), logs the login and returns 1. Returns 0 when the
// login is refused, the connection is lost, the frame announces fewer than 128 or more
// than 4096 payload bytes, nothing arrives within g.GateConfig.LoginTimeout seconds, or
// the session is told to end; nothing is sent to the client then and `message` (256
// bytes, for the caller's reply) is left empty. `logon_user` (when not null) receives the
// user identifier the logon frame named, whatever the result ("" when no frame was read),
// so the caller can name the user in its refusal line.
// REQUIRES: s.client_socket is a connected, blocking socket; no table lock held.
int CheckClientPassword(ServicesContext& g, SessionRecord& s, char* message,
                        std::string* logon_user = nullptr);

}  // namespace veld
