/*
 * Implements the memory and file ends of the byte streams. MemorySource hands out its view a piece
 * at a time, and MemorySink appends under a size cap. The file classes wrap stdio, and FileSink
 * remembers its first failed write so that later writes and Close report it too.
 */
#include "veldclient/byte_stream.h"

#include <sys/stat.h>

#include <cstring>

namespace veld::client {

int64_t MemorySource::Read(void* buf, size_t len) {
  const size_t n = len < bytes_.size() ? len : bytes_.size();
  if (n > 0) std::memcpy(buf, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return static_cast<int64_t>(n);
}

bool MemorySink::Write(const void* buf, size_t len) {
  // Testing len against the room left avoids computing size + len, which could wrap.
  if (len > limit_ - out_->size()) return false;
  out_->append(static_cast<const char*>(buf), len);
  return true;
}

FileSource::~FileSource() {
  if (file_ != nullptr) std::fclose(file_);
}

bool FileSource::Open(const std::string& path, uint64_t offset) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return false;
  if (offset > 0 && fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return true;
}

int64_t FileSource::Size() const {
  struct stat st {};
  if (file_ == nullptr || fstat(fileno(file_), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileSource::Read(void* buf, size_t len) {
  if (file_ == nullptr) return -1;
  const size_t n = std::fread(buf, 1, len, file_);
  // A short count without ferror is the end of the file and is returned as a plain count, so 0
  // means the end.
  if (n < len && std::ferror(file_)) return -1;
  return static_cast<int64_t>(n);
}

FileSink::~FileSink() { Close(); }

bool FileSink::Open(const std::string& path, bool append) {
  Close();
  failed_ = false;
  file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
  return file_ != nullptr;
}

bool FileSink::Write(const void* buf, size_t len) {
  if (file_ == nullptr || failed_) return false;
  if (len > 0 && std::fwrite(buf, 1, len, file_) != len) failed_ = true;
  return !failed_;
}

bool FileSink::Close() {
  if (file_ == nullptr) return !failed_;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace veld::client
