// The workstation's side of the logon arithmetic: the password proof for a challenge, the
// session key, the plain logon frame and the HTTP token. Pure functions over the SDK
// digest; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qelt/constants.h"

namespace veld::client {

inline constexpr size_t kChallengeLen = 16;
inline constexpr size_t kDigestHexLen = 32;
inline constexpr size_t kUserIdLen = 8;
inline constexpr size_t kHttpTokenLen = 48;

using SessionKey = uint8_t[qelt::kLinkKeyLen];

// The user identifier as it stands in the logon body and as the gateway reads it back:
// the first 8 bytes of `user`, padded with spaces to 8 (bytes from a NUL on are dropped).
std::string WireUserId(std::string_view user);

// The password proof: HashHex over the 32-character stored digest followed by the
// 16-character challenge. "" when the digest fails (never equal to a real proof).
std::string LogonProof(std::string_view stored_digest, std::string_view challenge);

// The session key: the 16-byte digest over proof (32), wire user id (8), challenge (16)
// and stored digest (32), with nothing between them. Returns true and fills `key`;
// false when the digest fails.
bool DeriveSessionKey(std::string_view proof, std::string_view wire_user_id,
                      std::string_view challenge, std::string_view stored_digest, SessionKey& key);

// What a logon frame says about the client.
struct LogonFields {
  bool service = false;        // true: "E8" registered service; false: "E0" person
  std::string user_id;         // cut or padded to 8 on the wire
  std::string proof;           // 32 lower-case hex characters
  std::string product;         // 8 characters on the wire
  std::string version;         // 7 characters on the wire
  std::string service_domain;  // "E8" only, 16 characters on the wire
  std::string service_name;    // "E8" only, 16 characters on the wire
};

// The plain logon frame: the 17-byte prefix (PkgSize = OrgSize = 128, ZipFlag '0', eight
// spaces), MSGTYPE "E0" or "E8" and the 126-byte logon body. Always 145 bytes.
std::string BuildLogonFrame(const LogonFields& fields);

// The 48-byte token that opens the business-hall relay: the session's user code (8
// bytes), its SessionId (8 bytes), then HashHex over the connection's own address as the
// gateway sees it ("%-24s"), its port ("%-6s") and the 16-byte session key. Identifiers
// longer than 8 bytes are cut, shorter ones padded with spaces.
std::string MakeHttpToken(std::string_view user_code, std::string_view session_id,
                          std::string_view address, std::string_view port, const SessionKey& key);

}  // namespace veld::client
