// Reading and writing the two frame prefixes (client TxbHead, server SslHead) at the
// start of a FzxyBuf, through the record codec. Stateless; the buffer belongs to the
// calling session thread.
#pragma once

#include <cstdint>

#include "wire/message_records.h"

namespace veld {

class FzxyBuf;

// Reads the 17-byte client prefix from the buffer's start into *head (host order).
// Returns false when the buffer is shorter than the prefix or cannot be read.
bool ReadTxbHead(FzxyBuf& buffer, TxbHead* head);
// Writes `head` as the buffer's first 17 bytes. False when the buffer is too short.
bool WriteTxbHead(FzxyBuf& buffer, const TxbHead& head);

// The same for the 9-byte server prefix.
bool ReadSslHead(FzxyBuf& buffer, SslHead* head);
bool WriteSslHead(FzxyBuf& buffer, const SslHead& head);

// The prefixes the gateway writes for a plain frame of `pkg` bytes after the prefix: no
// compression (ZipFlag '0', OrgSize = PkgSize), the client filler blank.
TxbHead PlainTxbHead(int64_t pkg);
SslHead PlainSslHead(int64_t pkg);

// Wire sizes are unsigned 32-bit; the native records hold them in int32_t fields.
inline uint32_t WireSize32(int32_t field) { return static_cast<uint32_t>(field); }
inline int32_t ToField32(uint32_t size) { return static_cast<int32_t>(size); }

}  // namespace veld
