/*
 * Wraps the qelt link cipher for single chunks. Each call builds an encrypt or decrypt key record
 * from the session key and runs one chunk through a stack buffer sized for the largest result,
 * appending to `out` only on success. LinkCipherLength predicts the total cipher length of a
 * payload split into such chunks.
 */
#include "veldclient/link_cipher.h"

#include "qelt/symmetric.h"

namespace veld::client {

uint64_t LinkCipherLength(uint64_t plain) {
  // Full chunks are multiples of 8 and grow by one block each, and the last chunk is padded up to
  // the next block. Example: 20000 bytes make 2 chunks and give 20000 + 16 = 20016; 130 bytes give
  // 128 + 8 = 136.
  uint64_t chunks = (plain + kPlainChunk - 1) / kPlainChunk;
  if (chunks == 0) chunks = 1;
  return plain - plain % qelt::kLinkBlock + qelt::kLinkBlock * chunks;
}

bool EncryptLinkChunk(const SessionKey& key, const void* plain, size_t len, std::string* out) {
  if (len > kPlainChunk) return false;
  const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordEncrypt, key);
  uint8_t buffer[kCipherChunk];
  // Starts as the buffer's capacity; the call replaces it with the length it produced.
  uint32_t out_len = sizeof(buffer);
  if (qelt::QELT_Encrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, plain,
                         static_cast<uint32_t>(len), buffer, &out_len) != qelt::kQeltOk) {
    return false;
  }
  out->append(reinterpret_cast<const char*>(buffer), out_len);
  return true;
}

bool DecryptLinkChunk(const SessionKey& key, const void* cipher, size_t len, std::string* out) {
  if (len > kCipherChunk) return false;
  const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordDecrypt, key);
  uint8_t buffer[kPlainChunk];
  uint32_t out_len = sizeof(buffer);
  if (qelt::QELT_Decrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, cipher,
                         static_cast<uint32_t>(len), buffer, &out_len) != qelt::kQeltOk) {
    return false;
  }
  out->append(reinterpret_cast<const char*>(buffer), out_len);
  return true;
}

}  // namespace veld::client
