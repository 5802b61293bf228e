#include "wire/txb_cipher.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "base/gate_log.h"
#include "qelt/symmetric.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"

namespace veld {
namespace {

constexpr int64_t kHead = kTxbLen;
constexpr uint32_t kChunksPerGroup = 128;  // 2 MiB of plain bytes per crypto call
constexpr int64_t kPlainGroup = int64_t{kChunksPerGroup} * qelt::kLinkPlainChunk;
constexpr int64_t kCipherGroup = int64_t{kChunksPerGroup} * qelt::kLinkCipherChunk;

std::unique_ptr<uint8_t[]> Scratch(int64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow)
                                        uint8_t[static_cast<size_t>(std::max<int64_t>(bytes, 1))]);
}

}  // namespace

uint64_t TxbCipherLength(uint32_t plain) {
  const uint64_t full = plain / qelt::kLinkPlainChunk;
  const uint32_t rest = plain % qelt::kLinkPlainChunk;
  uint64_t total = full * qelt::kLinkCipherChunk;
  if (rest != 0 || plain == 0) total += (rest / qelt::kLinkBlock + 1) * qelt::kLinkBlock;
  return total;
}

int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]) {
  GateLogger& log = buffer.log();
  TxbHead head{};
  if (!ReadTxbHead(buffer, &head)) return 0;
  const uint32_t plain = WireSize32(head.PkgSize);
  const uint64_t cipher = TxbCipherLength(plain);
  if (int64_t{plain} + kHead > buffer.GetSize() || cipher > UINT32_MAX) {
    GateLog(log, "EncryptTxb: PkgSize=%u does not fit the frame of %lld bytes\r\n", plain,
            static_cast<long long>(buffer.GetSize()));
    return 0;
  }
  std::unique_ptr<uint8_t[]> in = Scratch(std::min<int64_t>(plain, kPlainGroup));
  std::unique_ptr<uint8_t[]> out = Scratch(std::min<int64_t>(cipher, kCipherGroup));
  if (!in || !out) {
    GateLog(log, "malloc mem error \r\n");
    return 0;
  }
  FzxyBuf encrypted(log);
  encrypted.Init(buffer.dir());
  if (encrypted.SetSize(static_cast<int64_t>(cipher) + kHead) < 0) return 0;
  TxbHead new_head = head;
  new_head.PkgSize = ToField32(static_cast<uint32_t>(cipher));
  new_head.OrgSize = ToField32(plain);
  if (!WriteTxbHead(encrypted, new_head)) return 0;
  const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordEncrypt, key);
  int64_t done = 0;
  int64_t written = 0;
  do {
    const int64_t piece = std::min<int64_t>(plain - done, kPlainGroup);
    if (buffer.FzxyToMemcpy(in.get(), kHead + done, piece) != piece) return 0;
    const uint64_t expected = TxbCipherLength(static_cast<uint32_t>(piece));
    uint32_t out_len = static_cast<uint32_t>(kCipherGroup);
    const int rc = qelt::QELT_Encrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, in.get(),
                                      static_cast<uint32_t>(piece), out.get(), &out_len);
    if (rc != qelt::kQeltOk || out_len != expected) {
      GateLog(log, "EncryptTxb: QELT_Encrypt return %d,len=%u,want %llu\r\n", rc, out_len,
              static_cast<unsigned long long>(expected));
      return 0;
    }
    if (encrypted.MemcpyToFzxy(kHead + written, out.get(), out_len) != out_len) return 0;
    done += piece;
    written += out_len;
  } while (done < plain);
  buffer.Swap(encrypted);
  return 1;
}

int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]) {
  TxbHead head{};
  if (!ReadTxbHead(buffer, &head)) return 0;
  return DecryptTxb(buffer, key, head, nullptr);
}

int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16], const TxbHead& head,
               TxbHead* plain_head) {
  if (buffer.GetSize() < kHead) return 0;
  const uint32_t cipher = WireSize32(head.PkgSize);
  const uint32_t plain = WireSize32(head.OrgSize);
  if (int64_t{cipher} + kHead != buffer.GetSize() || TxbCipherLength(plain) != cipher) return 0;
  std::unique_ptr<uint8_t[]> in = Scratch(std::min<int64_t>(cipher, kCipherGroup));
  std::unique_ptr<uint8_t[]> out = Scratch(kPlainGroup);
  if (!in || !out) return 0;
  FzxyBuf decrypted(buffer.log());
  decrypted.Init(buffer.dir());
  if (decrypted.SetSize(int64_t{plain} + kHead) < 0) return 0;
  TxbHead new_head = head;
  new_head.PkgSize = ToField32(plain);
  if (!WriteTxbHead(decrypted, new_head)) return 0;
  const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordDecrypt, key);
  int64_t used = 0;
  int64_t produced = 0;
  while (used < cipher) {
    // A group of whole cipher chunks gives a group of whole plain chunks, so the plain
    // length of every group is known before it is decrypted.
    const int64_t piece = std::min<int64_t>(cipher - used, kCipherGroup);
    const int64_t expected = std::min<int64_t>(plain - produced, kPlainGroup);
    if (buffer.FzxyToMemcpy(in.get(), kHead + used, piece) != piece) return 0;
    uint32_t out_len = static_cast<uint32_t>(kPlainGroup);
    const int rc = qelt::QELT_Decrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, in.get(),
                                      static_cast<uint32_t>(piece), out.get(), &out_len);
    if (rc != qelt::kQeltOk || out_len != expected) return 0;
    if (decrypted.MemcpyToFzxy(kHead + produced, out.get(), out_len) != out_len) return 0;
    used += piece;
    produced += out_len;
  }
  if (produced != plain) return 0;
  buffer.Swap(decrypted);
  if (plain_head != nullptr) *plain_head = new_head;
  return 1;
}

}  // namespace veld
