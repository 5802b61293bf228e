#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/file_util.h"

namespace veld::platform {

TempFile::~TempFile() {
  fd_.Reset();
  if (created_) unlink(path_.c_str());
}

bool TempFile::CreateUnique(const std::string& pattern, int suffix_len) {
  std::string name = pattern;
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

bool TempFile::Append(const void* bytes, size_t count) {
  return WriteFully(fd_.get(), bytes, count) == count;
}

bool TempFile::Close() { return close(fd_.Release()) == 0; }

}  // namespace veld::platform
