// The table serial file "Data/Serial.dat": the number of permission-table saves made over
// the life of the installation, kept as decimal text without leading zeros or line end.
// The functions keep no state; the caller holds the serial lock around every call.
#pragma once

#include <string>

namespace veld {

// Longest prefix of the file that is read as the number.
inline constexpr size_t kSerialTextLen = 9;

// ReadTableSerial: the decimal number at the start of the first 9 bytes of the file at
// `path` (leading blanks and a sign allowed, reading stops at the first non-digit).
// Returns 0 when the file is missing, unreadable or holds no number.
int ReadTableSerial(const std::string& path);

// WriteTableSerial: replaces the file at `path` with `value` in decimal, atomically (a
// crash leaves the old or the new number). Returns true on success; on failure *error
// (when not null) says why and the old file is kept.
bool WriteTableSerial(const std::string& path, int value, std::string* error);

}  // namespace veld
