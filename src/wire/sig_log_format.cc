/*
 * Builds and reads the fixed-length records of a signature index. SigCertField reduces an
 * identification text to a fixed-width printable field. EncodeSigIndexRecord lays the time,
 * transaction id, that certificate field and two zero-padded decimal numbers into a record.
 * DecodeSigIndexRecord splits a record back into an entry, and SigEntryFits checks the entry's
 * span against a data file's size.
 */
#include "wire/sig_log_format.h"

#include <cstdio>
#include <cstring>

#include "wire/record_codec.h"

namespace veld {

std::string SigCertField(const char* id_text) {
  const size_t len = strnlen(id_text, 40);
  // A text longer than the field keeps only its tail. A shorter one is copied to the front, and
  // the rest stays spaces.
  const size_t from = len > kSigIndexCertLen ? len - kSigIndexCertLen : 0;
  std::string field(kSigIndexCertLen, ' ');
  for (size_t i = from; i < len; ++i) {
    const auto c = static_cast<unsigned char>(id_text[i]);
    // Spaces, control bytes and bytes from 0x7F up become '?', so the field holds only visible
    // ASCII.
    field[i - from] = (c > 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return field;
}

bool EncodeSigIndexRecord(const char* time, const char* trans_id, const char* cert, int64_t offset,
                          int64_t length, uint8_t (&record)[kSigIndexRecordLen]) {
  // Range-checking before formatting keeps each number within its digit slot. A larger value would
  // print more digits than the memcpy below copies.
  if (offset < 0 || offset > kSigIndexNumberMax || length < 0 || length > kSigIndexNumberMax) {
    return false;
  }
  char numbers[2 * kSigIndexNumberLen + 1];
  snprintf(numbers, sizeof numbers, "%09lld%09lld", static_cast<long long>(offset),
           static_cast<long long>(length));
  memcpy(record, time, kSigIndexTimeLen);
  memcpy(record + kSigIndexTransIdAt, trans_id, kSigIndexTransIdLen);
  memcpy(record + kSigIndexCertAt, cert, kSigIndexCertLen);
  memcpy(record + kSigIndexOffsetAt, numbers, 2 * kSigIndexNumberLen);
  return true;
}

bool DecodeSigIndexRecord(const uint8_t* record, SigIndexEntry* entry) {
  const auto text = [record](size_t at, size_t len) {
    return std::string(reinterpret_cast<const char*>(record + at), len);
  };
  entry->time = text(0, kSigIndexTimeLen);
  entry->trans_id = text(kSigIndexTransIdAt, kSigIndexTransIdLen);
  entry->cert = text(kSigIndexCertAt, kSigIndexCertLen);
  entry->offset =
      DigitsField(reinterpret_cast<const char*>(record) + kSigIndexOffsetAt, kSigIndexNumberLen);
  entry->length =
      DigitsField(reinterpret_cast<const char*>(record) + kSigIndexLengthAt, kSigIndexNumberLen);
  // A negative result from DigitsField for either number fails the decode.
  return entry->offset >= 0 && entry->length >= 0;
}

bool SigEntryFits(const SigIndexEntry& entry, int64_t data_size) {
  // Both numbers are at most nine digits, so the sum cannot overflow.
  return entry.offset >= 0 && entry.length >= kSigEntryMinLen && data_size >= 0 &&
         entry.offset + entry.length <= data_size;
}

}  // namespace veld
