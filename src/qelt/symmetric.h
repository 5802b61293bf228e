// The SDK's record ciphers: the client-link cipher (algorithm 0x10000, two-key 3DES-CBC
// in 16 KiB chunks) and the table cipher (algorithm 0x4000, AES-128-CBC-CTS under a key
// derived from the PIN). Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "qelt/constants.h"

namespace veld::qelt {

// Key record handed to QELT_Encrypt / QELT_Decrypt: key length, a mode word, key bytes.
//   link cipher:  key_len 16, word 1 (encrypt) or 0x10000 (decrypt), the session key
//   table cipher: key_len 8, word 0x4000, the 8 PIN characters as held (space-padded)
struct KeyRecord {
  uint32_t key_len = 0;
  uint32_t word = 0;
  uint8_t key[kMaxRecordKeyLen] = {};
};

// Key records for the two ciphers; `word` is kLinkWordEncrypt or kLinkWordDecrypt.
KeyRecord MakeLinkKey(uint32_t word, const uint8_t (&session_key)[kLinkKeyLen]);
// `pin` must be the 8 PIN characters; other lengths give a record QELT_Encrypt refuses.
KeyRecord MakeTableKey(std::string_view pin);

// Encrypts `in_len` bytes at `in` into `out`. `iv`/`iv_len` must be null/0 (the IV is
// always zero). `*out_len` holds the room at `out` on entry and the cipher length on
// success.
//   link cipher: each 16384-byte plain chunk is encrypted on its own with PKCS#5 padding,
//     so a chunk grows by 1 to 8 bytes; the key record's word must be 1.
//   table cipher: output exactly as long as the input, which must be 16 bytes or more.
// Returns 1, or -1 on a bad argument, an unknown algorithm or key record, too little
// room (nothing written) or an OpenSSL failure.
int QELT_Encrypt(uint32_t algorithm, const KeyRecord* key, const void* iv, uint32_t iv_len,
                 const void* in, uint32_t in_len, void* out, uint32_t* out_len);

// Reverses QELT_Encrypt; arguments as there (link cipher: the word must be 0x10000).
// The link cipher takes the input as consecutive 16392-byte cipher chunks (the last one
// shorter) and fails on a length that is not a positive multiple of 8 or on bad padding.
// The table cipher fails on input shorter than 16 bytes. Returns 1 with the plain length
// in `*out_len`, or -1 (nothing written when the room is too small).
int QELT_Decrypt(uint32_t algorithm, const KeyRecord* key, const void* iv, uint32_t iv_len,
                 const void* in, uint32_t in_len, void* out, uint32_t* out_len);

}  // namespace veld::qelt
