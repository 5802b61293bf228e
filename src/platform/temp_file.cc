/*
 * Implements TempFile's three ways to create a file, each replacing the held descriptor and
 * recording the path and whether a named file was created. Reset closes the descriptor and unlinks
 * only a file made by CreateUnique or CreateAt, and the destructor calls Reset.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/file_util.h"

namespace veld::platform {

TempFile::~TempFile() { Reset(); }

void TempFile::Reset() {
  fd_.Reset();
  if (created_) unlink(path_.c_str());
  created_ = false;
  path_.clear();
}

void TempFile::Swap(TempFile& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  std::swap(created_, other.created_);
}

bool TempFile::CreateUnique(const std::string& pattern, int suffix_len) {
  std::string name = pattern;
  // mkostemps fills in the X's of the copy, so pattern stays unchanged for path() when creation
  // fails.
  fd_.Reset(mkostemps(name.data(), suffix_len, O_CLOEXEC));
  created_ = fd_.valid();
  path_ = created_ ? name : pattern;
  return created_;
}

bool TempFile::CreateAt(const std::string& path) {
  path_ = path;
  fd_.Reset(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  created_ = fd_.valid();
  return created_;
}

bool TempFile::CreateAnonymous(const std::string& dir) {
  created_ = false;
  path_ = dir;
  // created_ stays false here, so Reset never unlinks dir or the /proc path; the file goes away
  // with its last descriptor.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean O_TMPFILE is not available there; any other failure returns false.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, gone again before anyone else
    // could open it by that name (mkostemp creates it exclusively, mode 0600).
    std::string name = dir;
    if (!name.empty() && name.back() != '/') name += '/';
    name += "veldtmpXXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return false;
  fd_.Reset(fd);
  path_ = "/proc/self/fd/" + std::to_string(fd);
  return true;
}

bool TempFile::Append(const void* bytes, size_t count) {
  return WriteFully(fd_.get(), bytes, count) == count;
}

// Release comes first so fd_ no longer owns the descriptor whatever close returns, and Reset later
// does not close it again.
bool TempFile::Close() { return close(fd_.Release()) == 0; }

}  // namespace veld::platform
