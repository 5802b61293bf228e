// Where message data comes from and goes to: files (so large data is streamed, never held
// whole) or memory (headers, short local replies). Each object belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace veld::client {

// A stream of bytes to send.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `len` bytes into `buf`. Returns the count (0 at the end), or -1 on a
  // read error.
  virtual int64_t Read(void* buf, size_t len) = 0;
};

// A place for received bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all `len` bytes. Returns false on a write error or when the sink is full.
  virtual bool Write(const void* buf, size_t len) = 0;
};

// Reads from a byte string the caller keeps alive.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  int64_t Read(void* buf, size_t len) override;

 private:
  std::string_view bytes_;
};

// Appends to a caller's string, refusing to grow past `limit` bytes.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::string* out, size_t limit = 64u << 20) : out_(out), limit_(limit) {}
  bool Write(const void* buf, size_t len) override;

 private:
  std::string* out_;
  size_t limit_;
};

// Counts and drops the bytes.
class DiscardSink final : public ByteSink {
 public:
  bool Write(const void*, size_t len) override {
    count_ += len;
    return true;
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Reads a file from its start (or from `offset`). Open() must succeed before Read.
class FileSource final : public ByteSource {
 public:
  FileSource() = default;
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // Returns false with errno set when the file cannot be opened or positioned.
  bool Open(const std::string& path, uint64_t offset = 0);
  // Size of the open file in bytes, -1 when unknown.
  int64_t Size() const;
  int64_t Read(void* buf, size_t len) override;

 private:
  std::FILE* file_ = nullptr;
};

// Writes a file, truncating it or appending to it. Close() reports a failed flush.
class FileSink final : public ByteSink {
 public:
  FileSink() = default;
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // Returns false with errno set when the file cannot be opened.
  bool Open(const std::string& path, bool append = false);
  bool Write(const void* buf, size_t len) override;
  // Flushes and closes; false when a write or the flush failed.
  bool Close();

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace veld::client
