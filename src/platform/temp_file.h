// TempFile: a temporary file that is removed when the object goes away, so every path
// that made one deletes it again: staging files for compression, signing and
// verification, and the content of large message buffers. An anonymous one has no name
// in any folder from the start, so not even a crash leaves it behind. The object owns
// the descriptor and the file; it belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/socket.h"

namespace veld::platform {

class TempFile final {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a file with a fresh name made from `pattern`, whose six 'X' before its last
  // `suffix_len` characters are replaced ("dir/FzxyXXXXXX.tmp" with 4). False when it
  // cannot; path() then still names the pattern, for the log line.
  bool CreateUnique(const std::string& pattern, int suffix_len = 0);
  // Creates `path` empty (mode 0600), replacing a file of that name. False when it
  // cannot; path() names it.
  bool CreateAt(const std::string& path);
  // Creates a file without a name on the file system of `dir` (O_TMPFILE; where that is
  // not supported, a fresh name that is unlinked at once), mode 0600. path() then names
  // the open descriptor ("/proc/self/fd/N") for calls that want a path: valid while the
  // object holds the descriptor, so such a file is never Closed before its last use.
  // False when it cannot; path() names `dir`.
  bool CreateAnonymous(const std::string& dir);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Appends `count` bytes. False when not all could be written (errno says why; ENOSPC
  // when the system wrote nothing without an error).
  bool Append(const void* bytes, size_t count);
  // Closes the descriptor; the file stays until the object goes. False when the close
  // fails.
  bool Close();
  // Closes and removes the file now; the object is empty afterwards (path() "").
  void Reset();
  // Exchanges files with `other`.
  void Swap(TempFile& other) noexcept;

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
};

}  // namespace veld::platform
