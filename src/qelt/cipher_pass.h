// One whole pass of an OpenSSL cipher over a buffer: the step every symmetric format of
// the SDK (link, table and password ciphers) is built from. Safe from any thread.
#pragma once

#include <openssl/evp.h>

namespace veld::qelt {

// Encrypts or decrypts `in_len` bytes of `in` into `out` (room: in_len + one block) with
// `cipher`, `key` and `iv`.
// Returns the bytes written, or -1 (bad padding and OpenSSL failures alike).
int CipherPass(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
               bool encrypt, const unsigned char* in, int in_len, unsigned char* out);

}  // namespace veld::qelt
