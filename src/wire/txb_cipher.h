// The client-link cipher: a TXB frame's payload encrypted with the session key in
// 16 KiB chunks, each padded to a multiple of 8. Used alike by the gateway and by the
// workstation client. The key-only calls are stateless; a session keeps a TxbCipherState
// and hands it to every call. The buffer and the state belong to the calling thread.
#pragma once

#include <cstdint>

#include "base/scratch_area.h"
#include "qelt/symmetric.h"
#include "wire/message_records.h"

namespace veld {

class FzxyBuf;

// The cipher length of a plain payload of `plain` bytes: each 16384-byte chunk (the last
// one shorter; at least one chunk) is padded to the next multiple of 8 by 1 to 8 bytes.
// 128 -> 136, 16384 -> 16392, 16385 -> 16400, 0 -> 8.
uint64_t TxbCipherLength(uint32_t plain);

// What a session keeps for the client-link cipher between frames: the cipher, keyed with
// the session key on first use (and again only when the key changes), and the two work
// areas of the copies in and out of file-mode frames.
struct TxbCipherState {
  qelt::LinkCipher cipher;
  ScratchArea in;
  ScratchArea out;
};

// EncryptTxb: replaces the plain frame in `buffer` (PkgSize = plain length) by the
// encrypted frame: PkgSize the cipher length, OrgSize the plain length, ZipFlag and
// TxbFiller kept. Each chunk's result and length is checked. Returns 1, or 0 (logged)
// with the buffer unchanged.
int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]);
// The same with the session's cipher state (the bytes are the same).
int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16], TxbCipherState& state);

// PrepareTxbEncrypt: the first step of encrypting the plain frame in `buffer`: reads its
// prefix into *head, checks that PkgSize (the plain length, *plain) fits the buffer and
// that the cipher length (*cipher) fits a prefix field, and keys the state's cipher.
// False (a frame whose sizes do not hold is logged) when the frame cannot be encrypted.
bool PrepareTxbEncrypt(FzxyBuf& buffer, const uint8_t (&key)[16], TxbCipherState& state,
                       TxbHead* head, uint32_t* plain, uint64_t* cipher);

// DecryptTxb: replaces the encrypted frame in `buffer` by the plain frame (PkgSize =
// OrgSize, buffer size 17 + OrgSize). The buffer must hold exactly 17 + PkgSize bytes,
// PkgSize must be the cipher length of OrgSize, every chunk must decrypt with valid
// padding to its plain length and the plain total must be OrgSize. Returns 1, or 0 with
// the buffer unchanged.
int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]);
// The same for a frame whose prefix the receiver has already decoded as `head`; the plain
// frame's prefix goes to *plain_head when given.
int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16], const TxbHead& head, TxbHead* plain_head);
// The same with the session's cipher state.
int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16], const TxbHead& head, TxbHead* plain_head,
               TxbCipherState& state);

// TxbDecryptStream: decrypts a client frame's payload as its bytes arrive, a group of
// whole cipher chunks at a time, straight into the plain frame, so the decryption of a
// large frame overlaps with its transfer and the cipher text is never held whole. The
// received bytes are staged in the state's `in` area (at most kStage bytes); file-mode
// frames are written through its `out` area. One per session, used by its thread only.
class TxbDecryptStream final {
 public:
  // Cipher bytes staged at most: eight whole chunks.
  static constexpr int64_t kStage = 8 * int64_t{qelt::kLinkCipherChunk};

  // Begin: `head` is the frame's prefix as received (PkgSize the cipher length, OrgSize
  // the plain length). Keys the cipher, sizes `plain` for the plain frame (17 + OrgSize)
  // and writes its prefix (PkgSize = OrgSize, the rest as received). False, with nothing
  // started, when PkgSize is not the cipher length of OrgSize or the buffer cannot be
  // prepared.
  bool Begin(const TxbHead& head, const uint8_t (&key)[16], FzxyBuf& plain, TxbCipherState& state);
  // Room: where the next received bytes go; *count gets how many are wanted at most
  // (never past the frame's end). Null when memory is exhausted.
  uint8_t* Room(TxbCipherState& state, int64_t* count);
  // Feed: `count` bytes were received into Room(). Decrypts every whole chunk now staged
  // (and the last, shorter one once all cipher bytes are in) into `plain`. False when a
  // chunk does not decrypt to its plain length with valid padding, or a write fails; the
  // frame is then unusable.
  bool Feed(int64_t count, FzxyBuf& plain, TxbCipherState& state);
  // True when every cipher byte has arrived and been decrypted.
  bool done() const { return received_ == cipher_ && staged_ == 0; }
  // The plain frame's prefix (valid after Begin).
  const TxbHead& plain_head() const { return plain_head_; }

 private:
  int64_t cipher_ = 0;
  int64_t plain_ = 0;
  int64_t received_ = 0;
  int64_t produced_ = 0;
  int64_t staged_ = 0;
  TxbHead plain_head_{};
};

}  // namespace veld
