// The client-link cipher as the workstation uses it: one 16 KiB plain chunk at a time, so
// frames of any size stream between file and socket. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "veldclient/logon_crypto.h"

namespace veld::client {

inline constexpr size_t kPlainChunk = qelt::kLinkPlainChunk;    // 16384
inline constexpr size_t kCipherChunk = qelt::kLinkCipherChunk;  // 16392

// Cipher length of a payload of `plain` bytes: every 16384-byte chunk (at least one)
// grows by 1 to 8 bytes of padding to a multiple of 8.
uint64_t LinkCipherLength(uint64_t plain);

// Encrypts one chunk of at most 16384 bytes and appends the cipher bytes to `out`.
// Returns false on an OpenSSL failure or an oversized chunk (`out` unchanged then).
bool EncryptLinkChunk(const SessionKey& key, const void* plain, size_t len, std::string* out);

// Decrypts one cipher chunk of at most 16392 bytes and appends the plain bytes to `out`.
// Returns false on a length that is not a positive multiple of 8, bad padding or an
// oversized chunk (`out` unchanged then).
bool DecryptLinkChunk(const SessionKey& key, const void* cipher, size_t len, std::string* out);

}  // namespace veld::client
