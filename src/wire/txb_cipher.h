// The client-link cipher: a TXB frame's payload encrypted with the session key in
// 16 KiB chunks, each padded to a multiple of 8. Used alike by the gateway and by the
// workstation client. Stateless; the buffer belongs to the calling thread.
#pragma once

#include <cstdint>

#include "wire/message_records.h"

namespace veld {

class FzxyBuf;

// The cipher length of a plain payload of `plain` bytes: each 16384-byte chunk (the last
// one shorter; at least one chunk) is padded to the next multiple of 8 by 1 to 8 bytes.
// 128 -> 136, 16384 -> 16392, 16385 -> 16400, 0 -> 8.
uint64_t TxbCipherLength(uint32_t plain);

// EncryptTxb: replaces the plain frame in `buffer` (PkgSize = plain length) by the
// encrypted frame: PkgSize the cipher length, OrgSize the plain length, ZipFlag and
// TxbFiller kept. Each chunk's result and length is checked. Returns 1, or 0 (logged)
// with the buffer unchanged.
int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]);

// DecryptTxb: replaces the encrypted frame in `buffer` by the plain frame (PkgSize =
// OrgSize, buffer size 17 + OrgSize). The buffer must hold exactly 17 + PkgSize bytes,
// PkgSize must be the cipher length of OrgSize, every chunk must decrypt with valid
// padding to its plain length and the plain total must be OrgSize. Returns 1, or 0 with
// the buffer unchanged.
int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]);
// The same for a frame whose prefix the receiver has already decoded as `head`; the plain
// frame's prefix goes to *plain_head when given.
int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16], const TxbHead& head, TxbHead* plain_head);

}  // namespace veld
