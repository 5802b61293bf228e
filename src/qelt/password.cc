/*
 * Encrypts and decrypts data in the Salted__ layout. Each call derives a 48-byte block from the
 * password and salt with one PBKDF2 run: the first 32 bytes are the AES key and the last 16 the
 * IV. That block is wiped when the call ends. Encryption checks the room first, writes the
 * ciphertext straight into the caller's buffer and then the header. Decryption goes through a
 * scratch buffer, so nothing reaches the caller unless the padding checks out and the result fits.
 */
#include "qelt/password.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <vector>

#include "qelt/cipher_pass.h"
#include "qelt/constants.h"
#include "qelt/errors.h"
#include "qelt/ossl_ptr.h"

namespace veld::qelt {
namespace {

constexpr int kKeyLen = 32;
constexpr int kIvLen = 16;

// Key and IV for one salt; wiped when the object goes away.
class SaltedKey {
 public:
  SaltedKey() = default;
  ~SaltedKey() { OPENSSL_cleanse(bytes_, sizeof(bytes_)); }
  SaltedKey(const SaltedKey&) = delete;
  SaltedKey& operator=(const SaltedKey&) = delete;

  // Returns true when PBKDF2 succeeded.
  bool Derive(std::string_view password, const unsigned char* salt) {
    // PBKDF2 takes the password length as an int.
    if (password.size() > INT_MAX) return false;
    static constexpr char kEmpty[1] = {0};
    // An empty view may carry a null pointer, so a one-byte array is passed instead.
    const char* pass = password.empty() ? kEmpty : password.data();
    return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt, kSaltLen,
                             kPbkdf2Iterations, EVP_sha256(), sizeof(bytes_), bytes_) == 1;
  }
  const unsigned char* key() const { return bytes_; }
  const unsigned char* iv() const { return bytes_ + kKeyLen; }

 private:
  unsigned char bytes_[kKeyLen + kIvLen] = {};
};

// AES-256-CBC with PKCS#7 padding over `in` into `out` (room: in_len + 16). Returns the
// bytes written or -1.
int Aes256Cbc(const SaltedKey& key, bool encrypt, const unsigned char* in, int in_len,
              unsigned char* out) {
  return CipherPass(EVP_aes_256_cbc(), key.key(), key.iv(), encrypt, in, in_len, out);
}

constexpr unsigned char kNothing[1] = {0};

}  // namespace

int QELT_PasswordEncrypt(std::string_view password, const void* data, uint32_t len, void* out,
                         uint32_t* out_len) {
  ERR_clear_error();
  if ((data == nullptr && len != 0) || out == nullptr || out_len == nullptr ||
      len > INT_MAX - 2 * kAesBlock) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // Example: len 20 needs 16 + (1 + 1) * 16 = 48; len 32, already a block multiple, needs 16 + 3 *
  // 16 = 64.
  uint64_t needed = kSaltedHeaderLen + (uint64_t{len} / kAesBlock + 1) * kAesBlock;
  if (needed > *out_len) {
    RaiseQeltError(QeltReason::kOutputTooSmall);
    return kQeltFail;
  }
  auto* dst = static_cast<unsigned char*>(out);
  unsigned char salt[kSaltLen];
  SaltedKey key;
  // A random or PBKDF2 failure returns -1 without raising a qelt reason.
  if (RAND_bytes(salt, sizeof(salt)) != 1 || !key.Derive(password, salt)) return kQeltFail;
  // The exact result length is known and fits, so the cipher writes straight into `out`.
  const auto* src = len == 0 ? kNothing : static_cast<const unsigned char*>(data);
  int n = Aes256Cbc(key, true, src, static_cast<int>(len), dst + kSaltedHeaderLen);
  if (n < 0) return kQeltFail;
  // The header is written only after the cipher succeeded; the magic is as long as the salt.
  std::memcpy(dst, kSaltedMagic, kSaltLen);
  std::memcpy(dst + kSaltLen, salt, kSaltLen);
  *out_len = kSaltedHeaderLen + static_cast<uint32_t>(n);
  return kQeltOk;
}

int QELT_PasswordDecrypt(std::string_view password, const void* data, uint32_t len, void* out,
                         uint32_t* out_len) {
  ERR_clear_error();
  if (data == nullptr || out == nullptr || out_len == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  const auto* src = static_cast<const unsigned char*>(data);
  // The shortest valid input is 32 bytes: 16 of header and one block.
  if (len < kSaltedHeaderLen + kAesBlock || (len - kSaltedHeaderLen) % kAesBlock != 0 ||
      len > INT_MAX) {
    RaiseQeltError(QeltReason::kBadLength);
    return kQeltFail;
  }
  if (std::memcmp(src, kSaltedMagic, kSaltLen) != 0) {
    RaiseQeltError(QeltReason::kNoMagic);
    return kQeltFail;
  }
  SaltedKey key;
  if (!key.Derive(password, src + kSaltLen)) return kQeltFail;
  // The plain length is known only after the padding check: decrypt into a scratch area.
  uint32_t cipher_len = len - kSaltedHeaderLen;
  // One spare block of room for the cipher pass.
  std::vector<unsigned char> plain(size_t{cipher_len} + kAesBlock);
  int n = Aes256Cbc(key, false, src + kSaltedHeaderLen, static_cast<int>(cipher_len), plain.data());
  int result = kQeltFail;
  if (n >= 0) {
    if (static_cast<uint32_t>(n) > *out_len) {
      RaiseQeltError(QeltReason::kOutputTooSmall);
    } else {
      if (n > 0) std::memcpy(out, plain.data(), static_cast<size_t>(n));
      *out_len = static_cast<uint32_t>(n);
      result = kQeltOk;
    }
  }
  // Wiped on every path, including failures.
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

}  // namespace veld::qelt
