// TempFile: a temporary file that is removed when the object goes away, so every path
// that made one deletes it again: staging files for compression, signing and
// verification. The object owns the descriptor and the file; it belongs to the thread
// that made it.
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

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Appends `count` bytes. False when not all could be written (errno says why; ENOSPC
  // when the system wrote nothing without an error).
  bool Append(const void* bytes, size_t count);
  // Closes the descriptor; the file stays until the object goes. False when the close
  // fails.
  bool Close();

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
};

}  // namespace veld::platform
