// Numbers and fixed bytes of the crypto SDK operations: algorithm identifiers, key-record
// words, sizes and the password-file magic. Constants only; safe everywhere.
#pragma once

#include <cstdint>

namespace veld::qelt {

// Results of every QELT_ operation that returns int.
inline constexpr int kQeltOk = 1;
inline constexpr int kQeltFail = -1;

// QELT_HASH: algorithm 1 is SHA-256 cut to its first 16 bytes.
inline constexpr uint32_t kAlgHash = 1;
inline constexpr uint32_t kDigestLen = 16;

// QELT_Encrypt / QELT_Decrypt algorithms and key-record words.
inline constexpr uint32_t kAlgLinkCipher = 0x10000;    // two-key 3DES-CBC, 16 KiB chunks
inline constexpr uint32_t kAlgTableCipher = 0x4000;    // AES-128-CBC-CTS under the PIN
inline constexpr uint32_t kLinkWordEncrypt = 1;        // key-record word when encrypting
inline constexpr uint32_t kLinkWordDecrypt = 0x10000;  // key-record word when decrypting
inline constexpr uint32_t kTableWord = 0x4000;         // key-record word, both directions
inline constexpr uint32_t kLinkKeyLen = 16;
inline constexpr uint32_t kTableKeyLen = 8;  // the 8 PIN characters
inline constexpr uint32_t kMaxRecordKeyLen = 32;
inline constexpr uint32_t kLinkPlainChunk = 16384;   // plain bytes encrypted on their own
inline constexpr uint32_t kLinkCipherChunk = 16392;  // a full plain chunk once encrypted
inline constexpr uint32_t kLinkBlock = 8;
inline constexpr uint32_t kTableMinRecord = 16;  // ciphertext stealing needs one block
inline constexpr char kTableKeyLabel[] = "VELDGATE-TABLE-KEY/v1";  // 21 bytes, no NUL used

// Password encryption: "Salted__", 8-byte salt, AES-256-CBC, PBKDF2-HMAC-SHA256.
inline constexpr char kSaltedMagic[] = "Salted__";  // 8 bytes, no NUL used
inline constexpr uint32_t kSaltLen = 8;
inline constexpr uint32_t kSaltedHeaderLen = 16;
inline constexpr uint32_t kAesBlock = 16;
inline constexpr int kPbkdf2Iterations = 10000;

// Signatures: RSA-1024 PKCS#1 v1.5 over SHA-256.
inline constexpr uint32_t kAlgSign = 256;
inline constexpr uint32_t kAlgVerify = 1024;
inline constexpr uint32_t kSignatureLen = 128;

// Engine: where keys and certificates come from.
inline constexpr uint32_t kKeyInDevice = 257;
inline constexpr uint32_t kCertFromFile = 258;
inline constexpr uint32_t kKeyAsData = 260;
inline constexpr int kEngineSoftwareDevice = 1;  // QELT_E_Init_Engine mode
inline constexpr int kKeyUsageSign = 1;          // QELT_E_Get_PriKey usage
inline constexpr uint32_t kAllAlgorithms = 0xFFFF;

// SSL context: protocol bits of QELT_SSL_SetupCtx's last argument.
inline constexpr int kSslTls12 = 1;
inline constexpr int kSslTls13 = 2;
inline constexpr char kGatewayCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

}  // namespace veld::qelt
