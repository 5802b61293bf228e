// Profile (INI) files read and written with the semantics of the Windows profile
// functions: section and key names without regard to ASCII case, a default when
// missing, the value cut to the caller's buffer, integers from the leading digits. The
// files are GBK text and are never converted. Each call opens and reads the file afresh,
// as the Windows functions do; all functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veld::platform {

// A file larger than this is treated as missing by the readers and is never rewritten.
inline constexpr size_t kProfileFileMaxSize = 4 * 1024 * 1024;

// GetPrivateProfileString: copies the value of `key` in `section` of the file at
// `path` (or `def` when the file, section or key is missing) into `buffer`, cut to
// size - 1 bytes and terminated. Returns the number of bytes copied, not counting the
// terminator. `size` 0 (or `buffer` null) copies nothing and returns 0.
// The value is taken with the blanks around it removed and then one pair of matching
// surrounding quotes ('...' or "...") removed; a key with an empty value gives "" (not
// the default). The default loses its trailing spaces, as Windows does; a null `def`
// is "". A null `section` or `key` (the Windows listing forms) is not supported and
// gives the default. The cut is byte-wise and may split a GBK character, as the
// Windows ANSI function does. When a key occurs twice in a section the first one
// counts. Lines starting with ';' or '#' are comments.
size_t GetProfileString(const char* section, const char* key, const char* def, char* buffer,
                        size_t size, const std::string& path);

// GetPrivateProfileInt: the value of `key` read as a decimal integer from its leading
// digits (an optional sign first); `def` when the file, section or key is missing or
// the value is empty; 0 when the value does not begin with a digit. A value beyond the
// range of int gives INT_MAX or INT_MIN (Windows wraps it around).
int GetProfileInt(const char* section, const char* key, int def, const std::string& path);

// WritePrivateProfileString: sets `key` in `section` to `value` (creating file and
// section when missing; the directory must exist) and rewrites the file atomically
// (temporary file, fsync, rename) under an flock on the file. A null `value` deletes the
// key, a null `key` deletes the whole section. Other keys, comments, GBK bytes, CRLF
// line ends and the file's mode are kept; lines without '=' are dropped.
// Returns true on success; false, with the file untouched, when the file cannot be
// read or written, is larger than the limit, or when a name or the value holds CR or
// LF (or the section ']', or the key '=' or a leading '[', ';' or '#'), which would
// change other entries of the file.
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const std::string& path);

// The lookup under GetProfileString on a file's content: true and *value (blanks and
// matching quotes removed, not cut) when `key` is in `section` of `text`.
bool FindProfileValue(std::string_view text, const char* section, const char* key,
                      std::string* value);

}  // namespace veld::platform
