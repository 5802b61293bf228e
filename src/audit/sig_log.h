// The gateway's daily signature logs (format: wire/sig_log_format.h): the files of a day
// and the appending of one entry. Appending runs on session threads under sigLogLock
// (taken here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/sig_log_format.h"

namespace veld {

struct AuditContext;

// The two file names of the day `date` (8 digits YYYYMMDD) under GatePath.
std::string SigDataPath(const AuditContext& g, const char* date);
std::string SigIndexPath(const AuditContext& g, const char* date);

// What one entry appends to SigData.dat: the signed bytes (MSGTYPE, header, data), taken
// from memory or from a file holding exactly them, then the signature.
struct SigEntrySource {
  const uint8_t* bytes = nullptr;  // in memory, or null when `file` names them
  std::string file;                // a file of exactly `signed_len` bytes
  int64_t signed_len = 0;
  const uint8_t* signature = nullptr;  // kSigLen bytes
  uint8_t* work = nullptr;             // the caller's work area for copying `file`
  size_t work_len = 0;
};

// AppendSigEntry: under g.sigLogLock, appends the entry to the day of `stamp` (the 14-digit
// time stamp that also becomes the record's time): data first, then the index record, so
// an index record never points at missing data. A short or failed data write is rolled
// back with ftruncate, a failed index write rolls the data back too; either way only this
// entry is lost. An offset or length past nine digits writes nothing. `trans_id` holds
// 16 bytes, `cert` 9 characters. Every failure is logged. Returns true when both files got
// the entry. REQUIRES: the caller does not hold g.sigLogLock or the request-log lock.
bool AppendSigEntry(AuditContext& g, const char* stamp, const char* trans_id, const char* cert,
                    const SigEntrySource& source);

}  // namespace veld
