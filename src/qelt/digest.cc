/*
 * Hashes with SHA-256 through EVP_Digest and keeps the first 16 bytes. HashHex encodes these as
 * lower-case hex, and PasswordDigest pads short passwords before hashing.
 */
#include "qelt/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "qelt/constants.h"
#include "qelt/errors.h"

namespace veld::qelt {

int QELT_HASH(uint32_t algorithm, const void* data, uint32_t len, void* out, uint32_t* out_len) {
  ERR_clear_error();
  if (algorithm != kAlgHash || (data == nullptr && len != 0) || out == nullptr ||
      out_len == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  if (*out_len < kDigestLen) {
    RaiseQeltError(QeltReason::kOutputTooSmall);
    return kQeltFail;
  }
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int full_len = 0;
  // For empty input a static one-byte array is passed, so EVP_Digest gets a non-null pointer even
  // when `data` is null; none of its bytes are hashed.
  static constexpr unsigned char kEmpty[1] = {0};
  if (EVP_Digest(len == 0 ? kEmpty : data, len, full, &full_len, EVP_sha256(), nullptr) != 1) {
    return kQeltFail;
  }
  std::copy(full, full + kDigestLen, static_cast<unsigned char*>(out));
  *out_len = kDigestLen;
  return kQeltOk;
}

std::string HashHex(const void* data, size_t len) {
  // A length above UINT32_MAX cannot be passed as QELT_HASH's 32-bit length, so such input gives
  // "".
  if (len > UINT32_MAX) return "";
  unsigned char digest[kDigestLen];
  uint32_t digest_len = sizeof(digest);
  if (QELT_HASH(kAlgHash, data, static_cast<uint32_t>(len), digest, &digest_len) != kQeltOk) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kDigestLen);
  for (unsigned char b : digest) {
    // The high nibble goes first, so byte 0xA5 becomes "a5".
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

std::string HashHex(std::string_view data) { return HashHex(data.data(), data.size()); }

std::string PasswordDigest(std::string_view password) {
  std::string padded(password);
  // "abc" is hashed as "abc" plus five spaces; a password of 8 or more bytes is hashed unchanged.
  if (padded.size() < 8) padded.resize(8, ' ');
  return HashHex(padded);
}

}  // namespace veld::qelt
