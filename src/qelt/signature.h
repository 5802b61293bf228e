// Signing and verifying data and files: RSA PKCS#1 v1.5 over SHA-256 with 1024-bit keys,
// so every signature is exactly 128 bytes. Files are streamed, never held whole.
// Stateless; safe to call from any thread (keys are only read).
#pragma once

#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "qelt/constants.h"

namespace veld::qelt {

// Signs `len` bytes at `data` with `key` (algorithm 256; the caller keeps the key, a
// 1024-bit RSA private key). `*sig_len` holds the room at `sig` on entry and 128 on
// success. Returns 1, or -1 on an unknown algorithm, a null pointer, a key that is not
// 1024-bit RSA, room below 128 (nothing written) or an OpenSSL failure.
int QELT_Sign(uint32_t algorithm, EVP_PKEY* key, const void* data, uint32_t len, void* sig,
              uint32_t* sig_len);

// As QELT_Sign over the whole content of the file at `path`; also -1 when the file
// cannot be opened or read.
int QELT_SignFile(uint32_t algorithm, EVP_PKEY* key, const std::string& path, void* sig,
                  uint32_t* sig_len);

// Checks the `sig_len`-byte signature at `sig` over `len` bytes at `data` with the public
// key `key` (algorithm 1024). Returns 1 when the check ran, with `*verified` 1 for a good
// signature and 0 for a bad one; -1 with `*verified` 0 on an unknown algorithm, a null
// pointer, a signature length other than 128 or an OpenSSL failure.
int QELT_Verify(uint32_t algorithm, EVP_PKEY* key, const void* data, uint32_t len, const void* sig,
                uint32_t sig_len, int* verified);

// As QELT_Verify over the whole content of the file at `path`; also -1 when the file
// cannot be opened or read.
int QELT_VerifyFile(uint32_t algorithm, EVP_PKEY* key, const std::string& path, const void* sig,
                    uint32_t sig_len, int* verified);

}  // namespace veld::qelt
