// File-operation head: the first data bytes of an upload, download, rename or delete
// request name the files (UTF-16LE) it touches. ParseFileOpHead reads one of the names and
// splits it into mailbox and file name for the file-right checks. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veld {

// Bytes before the names: two name lengths and three 32-bit numbers not examined here.
inline constexpr size_t kFileOpHeadLen = 14;
// Largest head with both names: each length is one byte.
inline constexpr size_t kFileOpHeadMax = kFileOpHeadLen + 2 * 255;
// Longest mailbox, in GBK bytes (the width of a file right's mailbox field).
inline constexpr size_t kMailboxMax = 8;

// A file name of a file operation, in GBK, split at its last backslash.
struct FileOpName {
  std::string mailbox;  // before the backslash: 0 to 8 bytes, no backslash
  std::string file;     // after the backslash
};

// ParseFileOpHead: `data` holds the `len` data bytes of the request (no more than both
// DataSize and the frame hold). Picks the second name when `second` is set (the new name
// of a rename), the first otherwise, converts it to GBK and splits it at its last
// backslash. Trailing NUL characters are dropped. Returns 1 with *out filled; 0 when the
// head or the names run past `len`, a name length is odd, the name holds a NUL character
// before its end or has no backslash, or its mailbox is longer than 8 bytes or holds a
// backslash itself. Reads nothing beyond data[len - 1].
int ParseFileOpHead(const uint8_t* data, size_t len, bool second, FileOpName* out);

}  // namespace veld
