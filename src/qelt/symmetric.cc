/*
 * Runs the two record ciphers behind QELT_Encrypt and QELT_Decrypt, which both go through Run: it
 * checks the arguments and dispatches on the algorithm. The link cipher is two-key triple DES in
 * CBC mode through LinkCipher, whose two contexts are keyed by SetKey. Its Encrypt and Decrypt cut
 * the data into chunks, each restarted from a zero IV with its own padding. The table cipher is
 * AES-128-CBC with ciphertext stealing, under a key hashed from a label and the PIN, so the output
 * length equals the input length. Each KeyRecord must carry the length and word of its cipher and
 * direction, and every copy of key material is wiped after use.
 */
#include "qelt/symmetric.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "qelt/cipher_pass.h"
#include "qelt/errors.h"
#include "qelt/ossl_ptr.h"

namespace veld::qelt {
namespace {

// Both ciphers use this fixed IV; Run refuses any IV from the caller.
constexpr unsigned char kZeroIv[16] = {};

bool LinkKeyOk(const KeyRecord* key, uint32_t word) {
  // The word must equal the one expected for the direction, so a record made with another word is
  // refused.
  return key->key_len == kLinkKeyLen && key->word == word;
}

bool TableKeyOk(const KeyRecord* key) {
  return key->key_len == kTableKeyLen && key->word == kTableWord;
}

// The 16-byte table key: SHA-256 over the label and the 8 PIN bytes, first half.
bool DeriveTableKey(const KeyRecord* key, unsigned char (&aes_key)[16]) {
  unsigned char material[sizeof(kTableKeyLabel) - 1 + kTableKeyLen];
  // The label is copied without its terminating NUL.
  std::memcpy(material, kTableKeyLabel, sizeof(kTableKeyLabel) - 1);
  std::memcpy(material + sizeof(kTableKeyLabel) - 1, key->key, kTableKeyLen);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  bool ok = EVP_Digest(material, sizeof(material), digest, &digest_len, EVP_sha256(), nullptr) == 1;
  // Only the first 16 of SHA-256's 32 bytes are kept.
  if (ok) std::memcpy(aes_key, digest, sizeof(aes_key));
  OPENSSL_cleanse(material, sizeof(material));
  OPENSSL_cleanse(digest, sizeof(digest));
  return ok;
}

int TableCipher(const KeyRecord* key, bool encrypt, const unsigned char* in, uint32_t in_len,
                unsigned char* out, uint32_t* out_len) {
  if (!TableKeyOk(key)) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // Ciphertext stealing needs at least kTableMinRecord bytes; the upper bound keeps the int cast
  // and the cipher's work inside int.
  if (in_len < kTableMinRecord || in_len > INT_MAX - kAesBlock) {
    RaiseQeltError(QeltReason::kBadLength);
    return kQeltFail;
  }
  if (*out_len < in_len) {
    RaiseQeltError(QeltReason::kOutputTooSmall);
    return kQeltFail;
  }
  // Fetched on each call and freed by EvpCipherPtr.
  EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC-CTS", nullptr));
  unsigned char aes_key[16];
  if (!cipher || !DeriveTableKey(key, aes_key)) return kQeltFail;
  // Ciphertext stealing never grows the data, so `out` (room >= in_len) is large enough.
  int n = CipherPass(cipher.get(), aes_key, kZeroIv, encrypt, in, static_cast<int>(in_len), out);
  OPENSSL_cleanse(aes_key, sizeof(aes_key));
  // Any count other than in_len is treated as failure.
  if (n != static_cast<int>(in_len)) return kQeltFail;
  *out_len = in_len;
  return kQeltOk;
}

uint64_t LinkCipherLength(uint32_t plain_len) {
  uint64_t full = plain_len / kLinkPlainChunk;
  uint32_t rest = plain_len % kLinkPlainChunk;
  uint64_t total = full * kLinkCipherChunk;
  // A full plain chunk maps to a full cipher chunk. A remainder, or an empty input, adds the
  // remainder rounded down to whole blocks plus one padding block. Example: a remainder of half a
  // block adds one block, a remainder of exactly one block adds two, and an empty input adds one.
  if (rest != 0 || plain_len == 0) total += (rest / kLinkBlock + 1) * kLinkBlock;
  return total;
}

int LinkEncrypt(const KeyRecord* key, const unsigned char* in, uint32_t in_len, unsigned char* out,
                uint32_t* out_len) {
  if (!LinkKeyOk(key, kLinkWordEncrypt)) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  uint8_t session_key[kLinkKeyLen];
  // Copied into an array so it fits SetKey's parameter; the copy is wiped right after keying.
  std::memcpy(session_key, key->key, kLinkKeyLen);
  // A fresh LinkCipher is made on each call, so its key cache never carries over between calls.
  LinkCipher cipher;
  const bool keyed = cipher.SetKey(session_key);
  OPENSSL_cleanse(session_key, sizeof session_key);
  return keyed ? cipher.Encrypt(in, in_len, out, out_len) : kQeltFail;
}

int LinkDecrypt(const KeyRecord* key, const unsigned char* in, uint32_t in_len, unsigned char* out,
                uint32_t* out_len) {
  if (!LinkKeyOk(key, kLinkWordDecrypt)) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  uint8_t session_key[kLinkKeyLen];
  std::memcpy(session_key, key->key, kLinkKeyLen);
  LinkCipher cipher;
  const bool keyed = cipher.SetKey(session_key);
  OPENSSL_cleanse(session_key, sizeof session_key);
  if (!keyed) return kQeltFail;
  // Through the cipher's own scratch area whatever the room: nothing reaches `out` unless
  // the whole input decrypted and fits.
  const uint32_t room = *out_len;
  if (room >= in_len) {
    std::vector<unsigned char> plain(size_t{in_len});
    uint32_t plain_len = in_len;
    int rc = cipher.Decrypt(in, in_len, plain.data(), &plain_len);
    if (rc == kQeltOk) {
      if (plain_len != 0) std::memcpy(out, plain.data(), plain_len);
      *out_len = plain_len;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
  }
  return cipher.Decrypt(in, in_len, out, out_len);
}

int Run(bool encrypt, uint32_t algorithm, const KeyRecord* key, const void* iv, uint32_t iv_len,
        const void* in, uint32_t in_len, void* out, uint32_t* out_len) {
  ERR_clear_error();
  if (key == nullptr || iv != nullptr || iv_len != 0 || (in == nullptr && in_len != 0) ||
      out == nullptr || out_len == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  const auto* src = static_cast<const unsigned char*>(in);
  auto* dst = static_cast<unsigned char*>(out);
  static constexpr unsigned char kNothing[1] = {0};
  // Null input with length 0 gets a one-byte array, so the cipher never sees a null pointer.
  if (src == nullptr) src = kNothing;
  switch (algorithm) {
    case kAlgLinkCipher:
      return encrypt ? LinkEncrypt(key, src, in_len, dst, out_len)
                     : LinkDecrypt(key, src, in_len, dst, out_len);
    case kAlgTableCipher:
      return TableCipher(key, encrypt, src, in_len, dst, out_len);
    default:
      RaiseQeltError(QeltReason::kBadArgument);
      return kQeltFail;
  }
}

}  // namespace

LinkCipher::~LinkCipher() { OPENSSL_cleanse(key_, sizeof key_); }

bool LinkCipher::SetKey(const uint8_t (&session_key)[kLinkKeyLen]) {
  // The same key again keeps the keyed contexts; CRYPTO_memcmp compares in constant time.
  if (keyed_ && CRYPTO_memcmp(key_, session_key, kLinkKeyLen) == 0) return true;
  // Cleared before re-keying, so a failed init leaves Encrypt and Decrypt refusing rather than
  // using a mismatched key.
  keyed_ = false;
  if (!encrypt_) encrypt_.reset(EVP_CIPHER_CTX_new());
  if (!decrypt_) decrypt_.reset(EVP_CIPHER_CTX_new());
  if (!encrypt_ || !decrypt_ ||
      EVP_CipherInit_ex(encrypt_.get(), EVP_des_ede_cbc(), nullptr, session_key, kZeroIv, 1) != 1 ||
      EVP_CipherInit_ex(decrypt_.get(), EVP_des_ede_cbc(), nullptr, session_key, kZeroIv, 0) != 1) {
    return false;
  }
  std::memcpy(key_, session_key, kLinkKeyLen);
  keyed_ = true;
  return true;
}

int LinkCipher::Pass(EVP_CIPHER_CTX* ctx, const uint8_t* in, int in_len, uint8_t* out) {
  // Cipher and key stay; only the IV and the chaining state start again.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kZeroIv, -1) != 1) return -1;
  int written = 0;
  if (EVP_CipherUpdate(ctx, out, &written, in, in_len) != 1) return -1;
  int tail = 0;
  // With the direction kept by the -1 above, Final adds the padding when encrypting and checks and
  // strips it when decrypting, so each chunk stands alone.
  if (EVP_CipherFinal_ex(ctx, out + written, &tail) != 1) return -1;
  return written + tail;
}

int LinkCipher::Encrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  if (!keyed_ || out_len == nullptr || out == nullptr || (in == nullptr && in_len != 0)) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  static constexpr uint8_t kNothing[1] = {0};
  if (in == nullptr) in = kNothing;
  // Room is checked against the exact length before any pass, so a short buffer leaves `out`
  // untouched.
  if (LinkCipherLength(in_len) > *out_len) {
    RaiseQeltError(QeltReason::kOutputTooSmall);
    return kQeltFail;
  }
  // The exact cipher length is known and fits, so each pass writes straight into `out`.
  uint32_t done = 0;
  uint32_t written = 0;
  // A do-while, so an empty input still makes one pass and yields one padding block, matching
  // LinkCipherLength.
  do {
    // Every chunk but the last is a full plain chunk.
    const uint32_t chunk = std::min(in_len - done, kLinkPlainChunk);
    const int n = Pass(encrypt_.get(), in + done, static_cast<int>(chunk), out + written);
    if (n < 0) return kQeltFail;
    done += chunk;
    written += static_cast<uint32_t>(n);
  } while (done < in_len);
  *out_len = written;
  return kQeltOk;
}

int LinkCipher::Decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  if (!keyed_ || out_len == nullptr || out == nullptr || in == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // Cipher text is always whole blocks and never empty, since even empty plain data has a padding
  // block.
  if (in_len == 0 || in_len % kLinkBlock != 0) {
    RaiseQeltError(QeltReason::kBadLength);
    return kQeltFail;
  }
  if (*out_len < in_len) {
    // The plain length is only known once the padding is checked: decrypt into a scratch
    // area of the whole input's size, then copy what fits the caller's room.
    std::vector<uint8_t> plain(size_t{in_len});
    uint32_t plain_len = in_len;
    // The scratch room equals in_len, so the inner call takes the direct path below and the
    // recursion is one level deep.
    int rc = Decrypt(in, in_len, plain.data(), &plain_len);
    if (rc == kQeltOk && plain_len > *out_len) {
      RaiseQeltError(QeltReason::kOutputTooSmall);
      rc = kQeltFail;
    } else if (rc == kQeltOk) {
      if (plain_len != 0) std::memcpy(out, plain.data(), plain_len);
      *out_len = plain_len;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
  }
  // Each chunk gives at most its own length less one byte, so with room for the whole
  // input every pass fits where it is written.
  uint32_t done = 0;
  uint32_t written = 0;
  while (done < in_len) {
    // Cipher chunks line up with the plain chunks of Encrypt; a pass whose padding fails stops the
    // whole call.
    const uint32_t chunk = std::min(in_len - done, kLinkCipherChunk);
    const int n = Pass(decrypt_.get(), in + done, static_cast<int>(chunk), out + written);
    if (n < 0) return kQeltFail;
    done += chunk;
    written += static_cast<uint32_t>(n);
  }
  *out_len = written;
  return kQeltOk;
}

KeyRecord MakeLinkKey(uint32_t word, const uint8_t (&session_key)[kLinkKeyLen]) {
  KeyRecord record;
  record.key_len = kLinkKeyLen;
  record.word = word;
  // The record holds its own copy of the session key.
  std::memcpy(record.key, session_key, kLinkKeyLen);
  return record;
}

KeyRecord MakeTableKey(std::string_view pin) {
  KeyRecord record;
  record.word = kTableWord;
  if (pin.size() > kMaxRecordKeyLen) return record;  // key_len 0: refused when used
  // Any length other than kTableKeyLen is accepted here but refused by TableKeyOk when the record
  // is used.
  record.key_len = static_cast<uint32_t>(pin.size());
  std::memcpy(record.key, pin.data(), pin.size());
  return record;
}

int QELT_Encrypt(uint32_t algorithm, const KeyRecord* key, const void* iv, uint32_t iv_len,
                 const void* in, uint32_t in_len, void* out, uint32_t* out_len) {
  // Encrypt and decrypt differ only in the flag that Run passes on.
  return Run(true, algorithm, key, iv, iv_len, in, in_len, out, out_len);
}

int QELT_Decrypt(uint32_t algorithm, const KeyRecord* key, const void* iv, uint32_t iv_len,
                 const void* in, uint32_t in_len, void* out, uint32_t* out_len) {
  return Run(false, algorithm, key, iv, iv_len, in, in_len, out, out_len);
}

}  // namespace veld::qelt
