// Registry: the gateway's settings key HKEY_LOCAL_MACHINE\SOFTWARE\VELDBASE, kept
// as a text file in the format of a Windows registry export (.reg, version 5.00).
// A Registry hands out RegistryKey objects; each key reads the file when opened and
// rewrites it atomically (temporary file, fsync, rename) under an exclusive lock on
// every change, re-reading the newest content first so no writer loses another's
// value. Registry and RegistryKey objects are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veld::platform {

// Results of value operations, after the registry functions' own codes.
enum class RegStatus {
  kOk,        // done
  kNotFound,  // no value of that name
  kMoreData,  // the stored value is larger than the buffer given
  kError,     // the file could not be read or written
};

// Stored value types. Texts are REG_SZ, numbers REG_DWORD, "hex:" lines binary.
enum class RegType { kString, kDword, kBinary };

// A line of the settings file, for messages that tell the administrator which line to
// mend: its number, its text and, for a line that could not be used, what is wrong.
struct RegLine {
  int number = 0;       // 1-based line number in the file
  std::string text;     // as written (a continued hex list: its lines joined by '\n')
  std::string problem;  // what is wrong with it; empty for a line that is fine
};

// One open key. Value names compare without regard to ASCII case.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Reads value `name`. On entry *size is the capacity of `data` in bytes.
  // kOk: the stored bytes are copied (a text includes its terminating NUL), *size is
  // the stored size and *type (when not null) its type. kMoreData: the stored size
  // exceeds the capacity; *size is the stored size, *type is set and nothing is
  // copied. kNotFound: no such value; *size is left as it was.
  // As with the registry's own function, `data` null reports type and stored size
  // only (kOk), and `size` null with `data` null reports the type only; `size` null
  // with `data` given is kError.
  // The stored type is never checked: a number read into 4 bytes gets the first bytes
  // of whatever is stored (a text of up to 3 characters fits, a longer one is kMoreData).
  virtual RegStatus QueryValue(std::string_view name, RegType* type, void* data,
                               uint32_t* size) = 0;

  // Stores a text value (REG_SZ, stored size length + 1). The text may hold any bytes
  // but NUL, CR and LF (GBK texts are stored unchanged). kOk when stored; kError, with
  // nothing changed, when the name or text holds one of those bytes or the value
  // could not be written.
  virtual RegStatus SetString(std::string_view name, std::string_view text) = 0;

  // Stores a number (REG_DWORD, stored size 4). kOk or kError as SetString.
  virtual RegStatus SetDword(std::string_view name, uint32_t value) = 0;

  // For messages: the file the key was read from ("" when the key has no file), the
  // lines of the key's section that were skipped when it was read because they hold no
  // value (the first kRegMaxListedProblems of reg_file.h; SkippedLineCount counts them all), and
  // the line that holds value `name` (false when there is none or the key cannot say).
  virtual std::string FileName() const { return {}; }
  virtual std::vector<RegLine> SkippedLines() const { return {}; }
  virtual size_t SkippedLineCount() const { return 0; }
  virtual bool LocateValue(std::string_view /*name*/, RegLine* /*out*/) const { return false; }
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens the key with create-if-missing semantics: a missing file is created with its
  // header and section line (and its directory). Returns null when the file cannot be
  // created or read, or is not a registry export (the caller then uses defaults and
  // the file is never rewritten).
  virtual std::unique_ptr<RegistryKey> CreateKey() = 0;

  // Why the key cannot be opened as the file stands now, naming the file ("<file>: ..."):
  // missing, unreadable, too large, or without the header line. Empty when it can be
  // opened, or when the registry cannot say.
  virtual std::string OpenProblem() const { return {}; }
};

// The Linux registry: the key lives in the file at `path`
// (normally $VELDGATE_ROOT/etc/veldgate/VELDBASE.reg), written under an flock on
// "<path>.lock". Each key holds the values as they were when it was opened, plus its
// own writes; a write re-reads the file and so keeps every other writer's values.
// A file larger than 1 MiB or without the header line is refused and never rewritten.
// A line in the key's section that is not a value, blank or comment is skipped (listed
// by SkippedLines) and kept as it is by every rewrite.
std::unique_ptr<Registry> NewRegFileRegistry(std::string path);

}  // namespace veld::platform
