// fuzz-deps: veld_service veld_qelt veld_platform
// Feeds arbitrary bytes to the signature-log reader as an index file and a data file (the
// first two bytes say how many of the rest form the index). Every whole 57-byte record
// yields one entry, a trailing partial record is counted and never read, an entry that
// decodes and fits is the only kind whose bytes are read, and the tallies add up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "audit/sig_log.h"
#include "wire/sig_log_reader.h"

namespace {

EVP_PKEY* Key() {
  static EVP_PKEY* key = EVP_RSA_gen(1024);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t rest = size - 2;
  const size_t index_len = ((static_cast<size_t>(data[0]) << 8) | data[1]) % (rest + 1);
  const std::string index(reinterpret_cast<const char*>(data + 2), index_len);
  const std::string bytes(reinterpret_cast<const char*>(data + 2 + index_len), rest - index_len);
  veld::MemorySigData sig_data(bytes);
  const veld::SigLogReport report = veld::CheckSigLog(index, sig_data, Key(), "/tmp");

  if (report.entries.size() != index.size() / veld::kSigIndexRecordLen) abort();
  if (report.partial_bytes != index.size() % veld::kSigIndexRecordLen) abort();
  if (static_cast<size_t>(report.good + report.bad + report.damaged) != report.entries.size()) {
    abort();
  }
  for (const veld::SigCheckedEntry& checked : report.entries) {
    const bool fits = veld::SigEntryFits(checked.entry, sig_data.Size());
    if (checked.result != veld::SigCheck::kDamaged && !fits) abort();
    if (checked.entry.time.size() != veld::kSigIndexTimeLen) abort();
  }
  return 0;
}
