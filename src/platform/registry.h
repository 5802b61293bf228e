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

// One open key. Value names compare without regard to ASCII case.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Reads value `name`. On entry *size is the capacity of `data` in bytes.
  // kOk: the stored bytes are copied (a text includes its terminating NUL), *size is
  // the stored size and *type (when not null) its type. kMoreData: the stored size
  // exceeds the capacity; *size is the stored size and nothing is copied.
  // kNotFound: no such value; *size is left as it was.
  virtual RegStatus QueryValue(std::string_view name, RegType* type, void* data,
                               uint32_t* size) = 0;

  // Stores a text value (REG_SZ). The text may hold any bytes but NUL (GBK texts).
  virtual RegStatus SetString(std::string_view name, std::string_view text) = 0;

  // Stores a number (REG_DWORD).
  virtual RegStatus SetDword(std::string_view name, uint32_t value) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens the key with create-if-missing semantics: a missing file is created with its
  // header and section line (and its directory). Returns null when the file cannot be
  // created or read, or is not a registry export (the caller then uses defaults and
  // the file is never rewritten).
  virtual std::unique_ptr<RegistryKey> CreateKey() = 0;
};

// The Linux registry: the key lives in the file at `path`
// (normally $VELDGATE_ROOT/etc/veldgate/VELDBASE.reg).
std::unique_ptr<Registry> NewRegFileRegistry(std::string path);

}  // namespace veld::platform
