/*
 * Checks a day's signature logs against one public key. CheckSigLog cuts the index bytes into
 * whole 57-byte records, decodes each one, checks that it lies inside the data source and passes
 * the entry's signed bytes and trailing signature to VerifyEntry. VerifyEntry reads the signature
 * first, then verifies the signed bytes either from memory or, when they exceed kFzxyPiece, from a
 * temporary file filled one piece at a time. The two data sources, an in-memory string and a file
 * read through its descriptor, both refuse any read that would pass their size.
 */
#include "wire/sig_log_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file_util.h"
#include "platform/temp_file.h"
#include "qelt/signature.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

// Both verify calls get the same algorithm number, so entries checked in memory and entries
// checked from a temporary file are judged alike.
constexpr uint32_t kVerifyAlgorithm = 1024;

// Verifies the entry at `offset` (`signed_len` signed bytes, then the signature).
// Returns kOk, kBad, or kDamaged when the bytes cannot be read or staged.
SigCheck VerifyEntry(SigDataSource& data, int64_t offset, int64_t signed_len, EVP_PKEY* key,
                     const std::string& temp_dir) {
  uint8_t sig[kSigLen];
  // The signature starts right after the signed bytes. If it cannot be read, the entry counts as
  // damaged rather than bad.
  if (!data.Read(offset + signed_len, static_cast<int64_t>(kSigLen), sig)) {
    return SigCheck::kDamaged;
  }
  int verified = 0;
  int result = -1;
  if (signed_len <= kFzxyPiece) {
    // The allocation is never zero-sized. With nothrow, running out of memory reports kDamaged
    // instead of throwing.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[signed_len > 0 ? signed_len : 1]);
    if (!bytes || !data.Read(offset, signed_len, bytes.get())) return SigCheck::kDamaged;
    result = qelt::QELT_Verify(kVerifyAlgorithm, key, bytes.get(),
                               static_cast<uint32_t>(signed_len), sig, kSigLen, &verified);
  } else {
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kFzxyPiece]);
    platform::TempFile temp;
    if (!work || !temp.CreateUnique(temp_dir + "/veld-siglog-XXXXXX")) return SigCheck::kDamaged;
    // Copies at most one kFzxyPiece per pass. For example, 2.5 pieces go as piece, piece, half
    // piece, so only one piece is ever held in memory.
    for (int64_t done = 0; done < signed_len;) {
      const int64_t piece = std::min<int64_t>(kFzxyPiece, signed_len - done);
      if (!data.Read(offset + done, piece, work.get()) ||
          !temp.Append(work.get(), static_cast<size_t>(piece))) {
        return SigCheck::kDamaged;
      }
      done += piece;
    }
    result = qelt::QELT_VerifyFile(kVerifyAlgorithm, key, temp.path(), sig, kSigLen, &verified);
  }
  // A verify call that fails and a signature that does not match both give kBad. kDamaged is kept
  // for bytes that cannot be read or staged.
  return result == 1 && verified == 1 ? SigCheck::kOk : SigCheck::kBad;
}

}  // namespace

bool MemorySigData::Read(int64_t offset, int64_t len, uint8_t* out) {
  // Comparing len with Size() - offset, rather than offset + len with Size(), cannot overflow.
  if (offset < 0 || len < 0 || offset > Size() || len > Size() - offset) return false;
  memcpy(out, bytes_.data() + offset, static_cast<size_t>(len));
  return true;
}

// If open fails, size_ stays -1. ok() is then false, and every Read fails because any offset >= 0
// exceeds -1.
FileSigData::FileSigData(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  struct stat st {};
  if (fd_.valid() && fstat(fd_.get(), &st) == 0) size_ = static_cast<int64_t>(st.st_size);
}

bool FileSigData::Read(int64_t offset, int64_t len, uint8_t* out) {
  if (offset < 0 || len < 0 || offset > size_ || len > size_ - offset) return false;
  return platform::ReadFullyAt(fd_.get(), out, static_cast<size_t>(len), offset);
}

SigLogReport CheckSigLog(const std::string& index, SigDataSource& data, EVP_PKEY* key,
                         const std::string& temp_dir) {
  SigLogReport report;
  // A 120-byte index gives 2 whole records. The 6 leftover bytes are only counted, never decoded.
  const size_t whole = index.size() / kSigIndexRecordLen;
  report.partial_bytes = index.size() % kSigIndexRecordLen;
  report.entries.reserve(whole);
  for (size_t i = 0; i < whole; ++i) {
    SigCheckedEntry checked;
    const auto* record = reinterpret_cast<const uint8_t*>(index.data() + i * kSigIndexRecordLen);
    // An entry that fails to decode or does not fit keeps the default result, kDamaged.
    if (DecodeSigIndexRecord(record, &checked.entry) && SigEntryFits(checked.entry, data.Size())) {
      // SigEntryFits ensures that length is at least header plus signature, so the signed length
      // passed here is never negative.
      checked.result =
          VerifyEntry(data, checked.entry.offset,
                      checked.entry.length - static_cast<int64_t>(kSigLen), key, temp_dir);
    }
    switch (checked.result) {
      case SigCheck::kOk:
        ++report.good;
        break;
      case SigCheck::kBad:
        ++report.bad;
        break;
      case SigCheck::kDamaged:
        ++report.damaged;
        break;
    }
    report.entries.push_back(std::move(checked));
  }
  return report;
}

}  // namespace veld
