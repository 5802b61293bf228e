// The SDK's record ciphers: the client-link cipher (algorithm 0x10000, two-key 3DES-CBC
// in 16 KiB chunks) and the table cipher (algorithm 0x4000, AES-128-CBC-CTS under a key
// derived from the PIN). The QELT_ functions are stateless and safe from any thread; a
// LinkCipher belongs to the one thread that uses it.
#pragma once

#include <cstdint>
#include <string_view>

#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"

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

// LinkCipher: the client-link cipher of one session, keyed once. It keeps one OpenSSL
// context per direction and restarts it with the zero IV for every chunk instead of
// setting up a context and key schedule per chunk; the bytes are those of QELT_Encrypt and
// QELT_Decrypt. Owned by one thread (the session's, or the caller of a one-off call).
class LinkCipher final {
 public:
  LinkCipher() = default;
  LinkCipher(const LinkCipher&) = delete;
  LinkCipher& operator=(const LinkCipher&) = delete;
  ~LinkCipher();

  // SetKey: keys both directions with `session_key` when it differs from the key held
  // (a same key keeps the contexts). False (and no key held) on an OpenSSL failure.
  bool SetKey(const uint8_t (&session_key)[kLinkKeyLen]);
  bool keyed() const { return keyed_; }

  // Encrypt: as QELT_Encrypt with the link cipher: each 16384-byte chunk on its own with
  // PKCS#5 padding; `*out_len` holds the room on entry and the cipher length on success.
  // Returns 1, or -1 (not keyed, too little room: nothing written, OpenSSL failure).
  int Encrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len);

  // Decrypt: as QELT_Decrypt with the link cipher: `in` is consecutive 16392-byte cipher
  // chunks (the last shorter), a positive multiple of 8 in all. The plain bytes are written
  // straight to `out` when its room (*out_len) is at least in_len, else through a scratch
  // area of its own. Returns 1 with the plain length in *out_len, or -1 (bad length or
  // padding, too little room, not keyed); a failed call may leave bytes in `out`.
  int Decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len);

 private:
  // One chunk through `ctx` restarted with the zero IV; the bytes written, or -1.
  static int Pass(EVP_CIPHER_CTX* ctx, const uint8_t* in, int in_len, uint8_t* out);

  EvpCipherCtxPtr encrypt_;
  EvpCipherCtxPtr decrypt_;
  uint8_t key_[kLinkKeyLen] = {};
  bool keyed_ = false;
};

}  // namespace veld::qelt
