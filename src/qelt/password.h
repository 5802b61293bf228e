// Password encryption in the "Salted__" format: 8-byte magic, 8-byte random salt, then
// AES-256-CBC with PKCS#7 padding under key and IV from PBKDF2-HMAC-SHA256 (10000
// iterations) over the password bytes. Used for the PIN file, key files and the proxy
// password. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace veld::qelt {

// Encrypts `len` bytes at `data` under `password`, taken exactly as given (no terminator,
// spaces kept). `*out_len` holds the room at `out` on entry and the result length
// (16 + len rounded up to the next multiple of 16, plus 16 when already a multiple) on
// success. Returns 1, or -1 on a null pointer, too little room (nothing written) or an
// OpenSSL failure.
int QELT_PasswordEncrypt(std::string_view password, const void* data, uint32_t len, void* out,
                         uint32_t* out_len);

// Decrypts what QELT_PasswordEncrypt (or the equivalent openssl command) produced.
// Returns 1 with the plain length in `*out_len`, or -1 on a missing magic, input shorter
// than 32 bytes or not 16 plus a multiple of 16, bad padding (a wrong password usually
// ends here), too little room (nothing written) or an OpenSSL failure.
int QELT_PasswordDecrypt(std::string_view password, const void* data, uint32_t len, void* out,
                         uint32_t* out_len);

}  // namespace veld::qelt
