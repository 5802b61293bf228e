// The signature logs' file format: <GatePath>Log/YYYYMMDDSigData.dat holds the signed
// bytes of every verified server frame followed by its 128-byte signature, with no
// separators; YYYYMMDDSigIndex.dat one 57-byte text record per entry. Encoding and
// decoding are stateless and thread safe; the gateway's writer is audit/sig_log.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/message_records.h"

namespace veld {

inline constexpr size_t kSigIndexRecordLen = 57;

// Layout of a SigIndex record: time, TransId, certificate, offset, length.
inline constexpr size_t kSigIndexTimeLen = 14;
inline constexpr size_t kSigIndexTransIdLen = 16;
inline constexpr size_t kSigIndexCertLen = 9;
inline constexpr size_t kSigIndexNumberLen = 9;
inline constexpr size_t kSigIndexTransIdAt = kSigIndexTimeLen;
inline constexpr size_t kSigIndexCertAt = kSigIndexTransIdAt + kSigIndexTransIdLen;
inline constexpr size_t kSigIndexOffsetAt = kSigIndexCertAt + kSigIndexCertLen;
inline constexpr size_t kSigIndexLengthAt = kSigIndexOffsetAt + kSigIndexNumberLen;
static_assert(kSigIndexLengthAt + kSigIndexNumberLen == kSigIndexRecordLen);
// Largest offset or length the nine-digit fields hold.
inline constexpr int64_t kSigIndexNumberMax = 999999999;
// The smallest entry: MSGTYPE, header and signature without data.
inline constexpr int64_t kSigEntryMinLen = static_cast<int64_t>(kMsgHeadLen + kSigLen);

inline constexpr char kSigDataSuffix[] = "SigData.dat";
inline constexpr char kSigIndexSuffix[] = "SigIndex.dat";

// One index record, decoded.
struct SigIndexEntry {
  std::string time;      // 14 characters as stored
  std::string trans_id;  // 16 characters as stored
  std::string cert;      // 9 characters as stored
  int64_t offset = -1;   // -1 when the field is not nine decimal digits
  int64_t length = -1;   // the same
};

// SigCertField: the 9-character certificate field for a CertInfo identification text
// (NUL-terminated): its last nine characters (the most distinctive part of a serial
// number), the whole text left-aligned and space-padded when shorter; bytes outside
// printable ASCII become '?'. Stable for a given certificate.
std::string SigCertField(const char* id_text);

// EncodeSigIndexRecord: the 57 bytes of a record. `time` holds 14 characters, `trans_id`
// 16 bytes, `cert` 9 characters. Returns false (nothing written) when offset or length is
// negative or does not fit nine digits.
bool EncodeSigIndexRecord(const char* time, const char* trans_id, const char* cert, int64_t offset,
                          int64_t length, uint8_t (&record)[kSigIndexRecordLen]);

// DecodeSigIndexRecord: reads one record from `record` (kSigIndexRecordLen bytes). Returns
// true when offset and length are both nine decimal digits; false otherwise (the texts are
// filled anyway, the bad numbers stay -1).
bool DecodeSigIndexRecord(const uint8_t* record, SigIndexEntry* entry);

// SigEntryFits: the entry is long enough to hold MSGTYPE, header and signature and lies
// inside a data file of `data_size` bytes.
bool SigEntryFits(const SigIndexEntry& entry, int64_t data_size);

}  // namespace veld
