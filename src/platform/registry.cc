#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/file_util.h"
#include "platform/reg_file.h"
#include "platform/socket.h"

namespace veld::platform {
namespace {

// The file holds the dial-up password, so a file we create is private to its owner;
// a file that exists keeps its mode when rewritten.
constexpr unsigned kNewFileMode = 0600;

enum class LoadResult { kOk, kMissing, kRefused };

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads and parses the file. kRefused: unreadable, larger than the limit or not a
// registry export; *why (when given) then says which, for a message after the file name.
// *mode gets the file's permission bits.
LoadResult Load(const std::string& path, RegFile* file, unsigned* mode,
                std::string* why = nullptr) {
  auto refuse = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return LoadResult::kRefused;
  };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return LoadResult::kMissing;
    return refuse(std::string("cannot be read: ") + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kRegFileMaxSize) {
    return refuse("larger than " + std::to_string(kRegFileMaxSize) + " bytes");
  }
  *mode = st.st_mode & 07777;
  std::string text;
  if (!ReadWholeFile(path, &text, kRegFileMaxSize)) {
    if (!FileExists(path)) return LoadResult::kMissing;
    return refuse(std::string("cannot be read: ") + strerror(errno));
  }
  if (!RegFile::Parse(text, file)) {
    return refuse("the first line is not \"" + std::string(kRegFileHeader) + "\"");
  }
  return LoadResult::kOk;
}

// An exclusive flock on "<path>.lock", held for the life of the object. The lock file
// is never removed: removing it would let two writers lock two different files.
class WriterLock final {
 public:
  explicit WriterLock(const std::string& path)
      : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode)) {
    while (fd_.valid() && flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fd_.Reset();
    }
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // Closing the descriptor releases the lock.

  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

class RegFileKey final : public RegistryKey {
 public:
  RegFileKey(std::string path, RegFile snapshot)
      : path_(std::move(path)), snapshot_(std::move(snapshot)) {}

  RegStatus QueryValue(std::string_view name, RegType* type, void* data, uint32_t* size) override {
    std::lock_guard<std::mutex> lock(mu_);
    const RegValue* value = snapshot_.Find(name);
    if (value == nullptr) return RegStatus::kNotFound;
    return CopyRegValue(*value, type, data, size);
  }

  RegStatus SetString(std::string_view name, std::string_view text) override {
    return Store(name, RegValue::Text(text));
  }

  RegStatus SetDword(std::string_view name, uint32_t value) override {
    return Store(name, RegValue::Dword(value));
  }

  std::string FileName() const override { return path_; }

  std::vector<RegLine> SkippedLines() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshot_.problems();
  }

  size_t SkippedLineCount() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshot_.problem_count();
  }

  bool LocateValue(std::string_view name, RegLine* out) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshot_.LocateValue(name, out);
  }

 private:
  // Under the writer lock: re-read the newest file, apply, rewrite atomically.
  RegStatus Store(std::string_view name, const RegValue& value) {
    std::lock_guard<std::mutex> lock(mu_);
    WriterLock writer(path_);
    if (!writer.held()) return RegStatus::kError;
    RegFile current;
    unsigned mode = kNewFileMode;
    switch (Load(path_, &current, &mode)) {
      case LoadResult::kOk:
        break;
      case LoadResult::kMissing:  // removed since the key was opened: start afresh
        current = RegFile::Fresh();
        break;
      case LoadResult::kRefused:  // never overwrite what we cannot read
        return RegStatus::kError;
    }
    if (!current.Set(name, value)) return RegStatus::kError;
    std::string text = current.Print();
    // A file we would refuse to read next time must not replace a good one.
    if (text.size() > kRegFileMaxSize) return RegStatus::kError;
    if (!WriteFileAtomically(path_, text, mode)) return RegStatus::kError;
    snapshot_ = std::move(current);
    return RegStatus::kOk;
  }

  const std::string path_;
  mutable std::mutex mu_;
  RegFile snapshot_;  // guarded by mu_
};

class RegFileRegistry final : public Registry {
 public:
  explicit RegFileRegistry(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<RegistryKey> CreateKey() override {
    RegFile file;
    unsigned mode = kNewFileMode;
    LoadResult result = Load(path_, &file, &mode);
    if (result == LoadResult::kMissing) {
      if (!MakeDirs(ParentOf(path_))) return nullptr;
      WriterLock writer(path_);
      if (!writer.held()) return nullptr;
      result = Load(path_, &file, &mode);  // another writer may have been first
      if (result == LoadResult::kMissing) {
        file = RegFile::Fresh();
        if (!WriteFileAtomically(path_, file.Print(), kNewFileMode)) return nullptr;
        result = LoadResult::kOk;
      }
    }
    if (result != LoadResult::kOk) return nullptr;
    return std::make_unique<RegFileKey>(path_, std::move(file));
  }

  std::string OpenProblem() const override {
    RegFile file;
    unsigned mode = kNewFileMode;
    std::string why;
    switch (Load(path_, &file, &mode, &why)) {
      case LoadResult::kOk:
        return {};
      case LoadResult::kMissing:
        return path_ + ": no such file";
      case LoadResult::kRefused:
        break;
    }
    return path_ + ": " + why;
  }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<Registry> NewRegFileRegistry(std::string path) {
  return std::make_unique<RegFileRegistry>(std::move(path));
}

}  // namespace veld::platform
