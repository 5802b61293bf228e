// Reading back a day's signature logs: every 57-byte record of SigIndex.dat is decoded,
// its entry is looked up in SigData.dat (bounds-checked) and the entry's signature is
// checked against a certificate's public key exactly as the gateway checks it. Used by
// `veld siglog`. Stateless apart from the caller's objects; one thread per call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "platform/socket.h"
#include "wire/sig_log_format.h"

namespace veld {

// Where the reader finds the bytes of SigData.dat.
class SigDataSource {
 public:
  virtual ~SigDataSource() = default;
  // Size of the data in bytes.
  virtual int64_t Size() const = 0;
  // Copies `len` bytes from `offset` to `out`. False when they cannot all be read.
  virtual bool Read(int64_t offset, int64_t len, uint8_t* out) = 0;
};

// SigData held in memory (tests, the fuzz target).
class MemorySigData final : public SigDataSource {
 public:
  explicit MemorySigData(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  bool Read(int64_t offset, int64_t len, uint8_t* out) override;

 private:
  std::string bytes_;
};

// SigData.dat on disk, read with pread. Owns its descriptor.
class FileSigData final : public SigDataSource {
 public:
  // Opens `path`; ok() tells whether that worked.
  explicit FileSigData(const std::string& path);
  bool ok() const { return fd_.valid() && size_ >= 0; }
  int64_t Size() const override { return size_; }
  bool Read(int64_t offset, int64_t len, uint8_t* out) override;

 private:
  platform::UniqueFd fd_;
  int64_t size_ = -1;
};

enum class SigCheck {
  kOk,       // the signature verifies
  kBad,      // the entry is there but its signature does not verify
  kDamaged,  // the record cannot be decoded, or points outside SigData, or cannot be read
};

struct SigCheckedEntry {
  SigIndexEntry entry;
  SigCheck result = SigCheck::kDamaged;
};

struct SigLogReport {
  std::vector<SigCheckedEntry> entries;  // one per whole record, in file order
  size_t partial_bytes = 0;              // bytes of a trailing partial record
  int good = 0;
  int bad = 0;
  int damaged = 0;
};

// CheckSigLog: checks every whole record of `index` (the bytes of SigIndex.dat) against
// `data` with the public key `key`. An entry's signed bytes are its length minus 128; the
// last 128 bytes are the signature. Entries up to 2 MiB are verified in memory, longer
// ones from a temporary file in `temp_dir` (removed again), so memory stays bounded.
SigLogReport CheckSigLog(const std::string& index, SigDataSource& data, EVP_PKEY* key,
                         const std::string& temp_dir);

}  // namespace veld
