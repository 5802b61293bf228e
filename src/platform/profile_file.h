// Profile (INI) files read and written with the semantics of the Windows profile
// functions: section and key names without regard to case, a default when missing,
// the value cut to the caller's buffer, integers from the leading digits. The files
// are GBK text and are never converted. Each call opens and reads the file afresh, as
// the Windows functions do; all functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace veld::platform {

// GetPrivateProfileString: copies the value of `key` in `section` of the file at
// `path` (or `def` when the file, section or key is missing) into `buffer`, cut to
// size - 1 characters and terminated. Returns the number of characters copied, not
// counting the terminator. `size` 0 copies nothing and returns 0.
size_t GetProfileString(const char* section, const char* key, const char* def,
                        char* buffer, size_t size, const std::string& path);

// GetPrivateProfileInt: the value of `key` read as a decimal integer from its leading
// digits (an optional sign first); `def` when the file, section or key is missing;
// 0 when the value does not begin with a digit.
int GetProfileInt(const char* section, const char* key, int def, const std::string& path);

// WritePrivateProfileString: sets `key` in `section` (creating file and section when
// missing) and rewrites the file atomically. Returns true on success.
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const std::string& path);

}  // namespace veld::platform
