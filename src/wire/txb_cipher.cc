/*
 * Encrypts and decrypts a TXB frame's payload with the client-link cipher, one group of 128 chunks
 * per crypto call. The whole-frame calls build a second buffer shaped like the first, write the
 * adjusted prefix and fill the payload. They swap it into the caller's buffer only after every
 * group has succeeded, so a failure leaves the original frame untouched. Frames held in memory
 * (GetData() not null) are read or written directly; frames backed by files are copied through the
 * state's in and out work areas. TxbDecryptStream does the same work as bytes arrive: call Begin
 * once, then Room and Feed alternately until done().
 */
#include "wire/txb_cipher.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
// A group of 128 whole plain chunks encrypts to exactly 128 whole cipher chunks, so group
// boundaries line up in the plain text and the cipher text.
constexpr uint32_t kChunksPerGroup = 128;  // 2 MiB of plain bytes per crypto call
constexpr int64_t kPlainGroup = int64_t{kChunksPerGroup} * qelt::kLinkPlainChunk;
constexpr int64_t kCipherGroup = int64_t{kChunksPerGroup} * qelt::kLinkCipherChunk;

}  // namespace

// Example for 20000 bytes: one full chunk gives 16392. The remaining 3616 bytes give (452+1)*8 =
// 3624, for a total of 20016.
uint64_t TxbCipherLength(uint32_t plain) {
  const uint64_t full = plain / qelt::kLinkPlainChunk;
  const uint32_t rest = plain % qelt::kLinkPlainChunk;
  uint64_t total = full * qelt::kLinkCipherChunk;
  // rest/8+1 blocks always adds 1 to 8 bytes of padding. A rest that is a multiple of 8 gets a
  // whole extra block, and an empty payload still gets one block.
  if (rest != 0 || plain == 0) total += (rest / qelt::kLinkBlock + 1) * qelt::kLinkBlock;
  return total;
}

// A fresh state per call means the cipher is keyed and the work areas are allocated anew every
// time.
int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]) {
  TxbCipherState state;
  return EncryptTxb(buffer, key, state);
}

bool PrepareTxbEncrypt(FzxyBuf& buffer, const uint8_t (&key)[16], TxbCipherState& state,
                       TxbHead* head, uint32_t* plain, uint64_t* cipher) {
  if (!ReadTxbHead(buffer, head)) return false;
  *plain = WireSize32(head->PkgSize);
  *cipher = TxbCipherLength(*plain);
  // The cipher length must fit the 32-bit PkgSize field. A plain length near UINT32_MAX grows past
  // it after padding and is refused here.
  if (int64_t{*plain} + kHead > buffer.GetSize() || *cipher > UINT32_MAX) {
    GateLog(buffer.log(), "EncryptTxb: PkgSize=%u does not fit the frame of %lld bytes\r\n", *plain,
            static_cast<long long>(buffer.GetSize()));
    return false;
  }
  return state.cipher.SetKey(key);
}

int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16], TxbCipherState& state) {
  GateLogger& log = buffer.log();
  TxbHead head{};
  uint32_t plain = 0;
  uint64_t cipher = 0;
  if (!PrepareTxbEncrypt(buffer, key, state, &head, &plain, &cipher)) return 0;
  FzxyBuf encrypted(log);
  encrypted.InitLike(buffer);
  // Fails before anything in the caller's buffer has been changed.
  if (encrypted.SetSize(static_cast<int64_t>(cipher) + kHead) < 0) return 0;
  TxbHead new_head = head;
  new_head.PkgSize = ToField32(static_cast<uint32_t>(cipher));
  new_head.OrgSize = ToField32(plain);
  if (!WriteTxbHead(encrypted, new_head)) return 0;
  // Memory-mode frames are read and written in place; file-mode ones go through the
  // session's work areas a group at a time.
  const uint8_t* source = buffer.GetData();
  uint8_t* target = encrypted.GetData();
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  // Each work area is needed only on the file-backed side and is sized for at most one group.
  if (source == nullptr) in = state.in.Get(std::min<int64_t>(plain, kPlainGroup));
  if (target == nullptr) out = state.out.Get(std::min<int64_t>(cipher, kCipherGroup));
  if ((source == nullptr && in == nullptr) || (target == nullptr && out == nullptr)) {
    GateLog(log, "malloc mem error \r\n");
    return 0;
  }
  int64_t done = 0;
  int64_t written = 0;
  // A do-while loop, so an empty payload still makes one Encrypt call and produces the 8-byte
  // padding block.
  do {
    const int64_t piece = std::min<int64_t>(plain - done, kPlainGroup);
    const uint8_t* from = source != nullptr ? source + kHead + done : in;
    if (source == nullptr && buffer.FzxyToMemcpy(in, kHead + done, piece) != piece) return 0;
    const uint64_t expected = TxbCipherLength(static_cast<uint32_t>(piece));
    uint8_t* to = target != nullptr ? target + kHead + written : out;
    uint32_t out_len = static_cast<uint32_t>(std::min<int64_t>(kCipherGroup, cipher - written));
    const int rc = state.cipher.Encrypt(from, static_cast<uint32_t>(piece), to, &out_len);
    // Both the return code and the exact output length are checked. A short or long result rejects
    // the frame.
    if (rc != qelt::kQeltOk || out_len != expected) {
      GateLog(log, "EncryptTxb: QELT_Encrypt return %d,len=%u,want %llu\r\n", rc, out_len,
              static_cast<unsigned long long>(expected));
      return 0;
    }
    if (target == nullptr && encrypted.MemcpyToFzxy(kHead + written, out, out_len) != out_len) {
      return 0;
    }
    done += piece;
    written += out_len;
  } while (done < plain);
  // The swap is the only step that touches the caller's buffer, and it happens only after every
  // group has succeeded.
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
  TxbCipherState state;
  return DecryptTxb(buffer, key, head, plain_head, state);
}

int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16], const TxbHead& head, TxbHead* plain_head,
               TxbCipherState& state) {
  if (buffer.GetSize() < kHead) return 0;
  const uint32_t cipher = WireSize32(head.PkgSize);
  const uint32_t plain = WireSize32(head.OrgSize);
  // Requires an exact frame size and a cipher length consistent with OrgSize. Truncated frames,
  // extended frames and mismatched prefixes all fail here, before any key work.
  if (int64_t{cipher} + kHead != buffer.GetSize() || TxbCipherLength(plain) != cipher) return 0;
  if (!state.cipher.SetKey(key)) return 0;
  // The plain bytes of a group are known good only after its padding is checked, so they
  // always go through the work area (room for a whole cipher group) before the frame.
  const uint8_t* source = buffer.GetData();
  uint8_t* in = nullptr;
  // The in area is needed only for file-backed input. The out area is always needed, because the
  // plain bytes wait there until their padding has been checked.
  if (source == nullptr) in = state.in.Get(std::min<int64_t>(cipher, kCipherGroup));
  const int64_t out_room = std::min<int64_t>(cipher, kCipherGroup);
  uint8_t* out = state.out.Get(out_room);
  if ((source == nullptr && in == nullptr) || out == nullptr) return 0;
  FzxyBuf decrypted(buffer.log());
  decrypted.InitLike(buffer);
  if (decrypted.SetSize(int64_t{plain} + kHead) < 0) return 0;
  TxbHead new_head = head;
  new_head.PkgSize = ToField32(plain);
  if (!WriteTxbHead(decrypted, new_head)) return 0;
  int64_t used = 0;
  int64_t produced = 0;
  while (used < cipher) {
    // A group of whole cipher chunks gives a group of whole plain chunks, so the plain
    // length of every group is known before it is decrypted.
    const int64_t piece = std::min<int64_t>(cipher - used, kCipherGroup);
    // A full cipher group decrypts to exactly kPlainGroup bytes; only the last group is shorter.
    const int64_t expected = std::min<int64_t>(plain - produced, kPlainGroup);
    const uint8_t* from = source != nullptr ? source + kHead + used : in;
    if (source == nullptr && buffer.FzxyToMemcpy(in, kHead + used, piece) != piece) return 0;
    uint32_t out_len = static_cast<uint32_t>(out_room);
    const int rc = state.cipher.Decrypt(from, static_cast<uint32_t>(piece), out, &out_len);
    if (rc != qelt::kQeltOk || out_len != expected) return 0;
    if (decrypted.MemcpyToFzxy(kHead + produced, out, out_len) != out_len) return 0;
    used += piece;
    produced += out_len;
  }
  // Guards the total as well as each group before the swap.
  if (produced != plain) return 0;
  buffer.Swap(decrypted);
  if (plain_head != nullptr) *plain_head = new_head;
  return 1;
}

bool TxbDecryptStream::Begin(const TxbHead& head, const uint8_t (&key)[16], FzxyBuf& plain,
                             TxbCipherState& state) {
  const uint32_t cipher = WireSize32(head.PkgSize);
  const uint32_t plain_len = WireSize32(head.OrgSize);
  // PkgSize is checked against OrgSize before anything else. If keying succeeds but the buffer
  // cannot be prepared, the state keeps the new key but the counters stay unchanged.
  if (TxbCipherLength(plain_len) != cipher || !state.cipher.SetKey(key)) return false;
  TxbHead plain_head = head;
  plain_head.PkgSize = ToField32(plain_len);
  if (plain.SetSize(int64_t{plain_len} + kHead) < 0 || !WriteTxbHead(plain, plain_head)) {
    return false;
  }
  // The counters are reset only after every step has succeeded, so a failed Begin leaves the
  // previous values in place.
  cipher_ = cipher;
  plain_ = plain_len;
  received_ = 0;
  produced_ = 0;
  staged_ = 0;
  plain_head_ = plain_head;
  return true;
}

uint8_t* TxbDecryptStream::Room(TxbCipherState& state, int64_t* count) {
  uint8_t* stage = state.in.Get(std::min(cipher_, kStage));
  if (stage == nullptr) return nullptr;
  *count = std::min(std::min(cipher_, kStage) - staged_, cipher_ - received_);
  return stage + staged_;
}

bool TxbDecryptStream::Feed(int64_t count, FzxyBuf& plain, TxbCipherState& state) {
  staged_ += count;
  received_ += count;
  const int64_t chunk = qelt::kLinkCipherChunk;
  // Whole chunks only, until the last bytes are in: the last chunk is the shorter one.
  const int64_t ready = received_ == cipher_ ? staged_ : staged_ / chunk * chunk;
  if (ready == 0) return true;
  const int64_t expected =
      received_ == cipher_ ? plain_ - produced_ : ready / chunk * qelt::kLinkPlainChunk;
  uint8_t* stage = state.in.Get(std::min(cipher_, kStage));
  uint8_t* target = plain.GetData();
  // A memory-mode frame takes the plain bytes in place (its block has 10 spare bytes
  // after the content); a file-mode one through the out area.
  int64_t room = plain_ - produced_ + 10;
  if (target != nullptr) {
    target += kHead + produced_;
  } else {
    // A file-backed frame needs only `ready` bytes of room, because padding makes plain output
    // shorter than its cipher input.
    room = ready;
    target = state.out.Get(room);
    if (target == nullptr) return false;
  }
  uint32_t out_len = static_cast<uint32_t>(std::min<int64_t>(room, UINT32_MAX));
  const int rc = state.cipher.Decrypt(stage, static_cast<uint32_t>(ready), target, &out_len);
  if (rc != qelt::kQeltOk || out_len != expected) return false;
  if (plain.GetData() == nullptr &&
      plain.MemcpyToFzxy(kHead + produced_, target, out_len) != out_len) {
    return false;
  }
  produced_ += out_len;
  staged_ -= ready;
  // The partial chunk moves to the front of the stage, so the next Room() appends right after it.
  if (staged_ > 0) std::memmove(stage, stage + ready, static_cast<size_t>(staged_));
  return true;
}

}  // namespace veld
