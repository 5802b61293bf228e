// The SDK digest (algorithm 1: SHA-256 cut to 16 bytes) and the hexadecimal digests built
// on it: HashHex and the password digest kept in the user and group tables.
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veld::qelt {

// Digest of `len` bytes at `data` with `algorithm` (only 1 is defined). `*out_len` holds
// the room at `out` on entry and the digest length (16) on success.
// Returns 1, or -1 on an unknown algorithm, a null pointer, room below 16 (nothing is
// written then) or an OpenSSL failure.
int QELT_HASH(uint32_t algorithm, const void* data, uint32_t len, void* out, uint32_t* out_len);

// The 16-byte digest of `data` as 32 lower-case hexadecimal characters; "" only when
// OpenSSL fails (never equal to a real digest).
std::string HashHex(std::string_view data);
std::string HashHex(const void* data, size_t len);

// A person's password digest: HashHex over the password bytes padded with spaces to 8
// bytes (a longer password: all its bytes, unpadded).
std::string PasswordDigest(std::string_view password);

}  // namespace veld::qelt
