/*
 * Runs one OpenSSL cipher context through init, update and final, and frees it on every path
 * through EvpCipherCtxPtr.
 */
#include "qelt/cipher_pass.h"

#include "qelt/ossl_ptr.h"

namespace veld::qelt {

int CipherPass(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
               bool encrypt, const unsigned char* in, int in_len, unsigned char* out) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return -1;
  }
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &written, in, in_len) != 1) return -1;
  int tail = 0;
  // Final goes after the bytes Update already wrote; on decryption this is where bad padding
  // fails.
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return -1;
  return written + tail;
}

}  // namespace veld::qelt
