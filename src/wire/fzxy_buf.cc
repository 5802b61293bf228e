/*
 * Implements a fixed-size byte buffer whose content lives either in a calloc'd block with 10 spare
 * zero bytes after it or in an anonymous temporary file. SetSize picks the mode: the BufferBudget
 * decides, or kFzxyFileThreshold when there is none. Init must run first, because every other
 * member checks valid_ and returns -1 without it. DropContent is the one reset path used by Init,
 * SetSize, Clear, ReleaseIfLarge and the destructor: it frees the block, gives budget bytes back,
 * resets the file and returns to memory mode. MemcpyToFzxy and FzxyToMemcpy move bytes by plain
 * offsets, and CopyFzxy is built on them.
 */
#include "wire/fzxy_buf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/gate_log.h"

namespace veld {
namespace {

// Casts to long long so the value always matches %lld in the log formats, whatever type int64_t is
// on the platform.
long long L(int64_t v) { return static_cast<long long>(v); }

}  // namespace

// The block comes from calloc in SetSize, so it must be released with free; the default deleter of
// unique_ptr<uint8_t[]> would use delete[].
void FzxyBuf::FreeBlock::operator()(uint8_t* block) const { std::free(block); }

FzxyBuf::FzxyBuf(GateLogger& log) : log_(&log) {}

FzxyBuf::~FzxyBuf() { DropContent(); }

// Leaves valid_, dir_ and budget_ alone, so the buffer stays usable. budget_held_ is zeroed after
// the Give, so a second call (a failed SetSize followed by the destructor) never returns the same
// bytes twice.
void FzxyBuf::DropContent() {
  m_data.reset();
  if (budget_held_ != 0) budget_->Give(budget_held_);
  budget_held_ = 0;
  m_Size = 0;
  in_memory_ = true;
  file_.Reset();
}

// DropContent runs before budget_ is replaced, so bytes held from the old budget go back to that
// budget and not to the new one.
int FzxyBuf::Init(const std::string& dir, BufferBudget* budget) {
  DropContent();
  dir_ = dir;
  budget_ = budget;
  valid_ = true;
  return 1;
}

int64_t FzxyBuf::SetSize(int64_t n) {
  if (!valid_) return -1;
  DropContent();
  if (n < 0) {
    GateLog(*log_, "FzxyBuf:SetSize() size<0:%lld\r\n", L(n));
    return -1;
  }
  // Without a budget, n = 0x1FFFFF stays in memory and n = 0x200000 goes to a file. With a budget,
  // a refused Take sends the content to a file of any size.
  const bool memory = budget_ != nullptr ? budget_->Take(n) : n < kFzxyFileThreshold;
  if (!memory) {
    if (!file_.CreateAnonymous(dir_)) {
      GateLog(*log_, "FzxyBuf can not create file:%s,last error=%i\r\n", dir_.c_str(), errno);
      return -1;
    }
    // File mode writes nothing here: the file stays empty and m_Size only records the size that
    // writes may fill.
    m_Size = n;
    in_memory_ = false;
    return n;
  }
  // Recorded before calloc, so the DropContent on allocation failure below gives these bytes back
  // to the budget.
  if (budget_ != nullptr) budget_held_ = n;
  // calloc: a large block comes zeroed from the system without a pass over it.
  m_data.reset(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n) + 10, 1)));
  // Even for n = 0 the block has 10 bytes, so a null pointer here can only mean calloc failed.
  if (!m_data) {
    GateLog(*log_, "FzxyBuf:SetSize() malloc(%lld) error\r\n", L(n + 10));
    DropContent();
    return -1;
  }
  m_Size = n;
  in_memory_ = true;
  return n;
}

int64_t FzxyBuf::Truncate(int64_t n) {
  if (!valid_ || n < 0 || n > m_Size) return -1;
  if (in_memory_) {
    // This stays inside the block because n <= m_Size and the block holds m_Size + 10 bytes. It
    // puts 10 zero bytes right after the shortened content again. The block itself keeps its size.
    if (m_data) std::memset(m_data.get() + n, 0, 10);  // the spare bytes after the content
  } else if (ftruncate(file_.fd(), static_cast<off_t>(n)) != 0) {
    GateLog(*log_, "FzxyBuf:Truncate() ftruncate error:%i\r\n", errno);
    return -1;
  }
  m_Size = n;
  return n;
}

int FzxyBuf::Clear() {
  if (!valid_) return -1;
  DropContent();
  return 1;
}

int FzxyBuf::ReleaseIfLarge() {
  if (!valid_) return -1;
  // Example: a size of 0x10000 is kept (returns 0), while 0x10001 is dropped (returns 1).
  if (m_Size <= kFzxyKeepLimit) return 0;
  DropContent();
  return 1;
}

// Checks only signs. Each caller compares the range with m_Size itself.
bool FzxyBuf::ArgumentsOk(int64_t offset, int64_t count) const {
  if (!valid_) return false;
  if (count < 0) {
    GateLog(*log_, "size<0\r\n");
    return false;
  }
  if (offset < 0) {
    GateLog(*log_, "offset<0\r\n");
    return false;
  }
  return true;
}

int64_t FzxyBuf::MemcpyToFzxy(int64_t offset, const void* source, int64_t count) {
  if (!ArgumentsOk(offset, count)) return -1;
  if (in_memory_) {
    // Written as offset > m_Size - count so that offset + count cannot overflow. With m_Size = 100
    // and offset 90, count 10 passes and count 11 fails.
    if (offset > m_Size - count) {
      GateLog(*log_, "FzxyBuf:MemcpyToFzxy()  out of range:bufsize=%lld,offset=%lld,size=%lld\r\n",
              L(m_Size), L(offset), L(count));
      return -1;
    }
    // Reached when Init ran but SetSize never did (size 0): even a zero-byte copy then fails.
    if (!m_data) {
      GateLog(*log_, "FzxyBuf:MemcpyToFzxy()  m_data=NULL:memcpytofzxy\r\n");
      return -1;
    }
    if (count > 0) std::memcpy(m_data.get() + offset, source, static_cast<size_t>(count));
    return count;
  }
  if (offset > m_Size - count) {
    GateLog(*log_, "FzxyBuf:MemcpyToFzxy()  outof range:offset=%lld,size=%lld\r\n", L(offset),
            L(count));
    return -1;
  }
  if (!file_.valid()) {
    GateLog(*log_, "FzxyBuf:MemcpyToFzxy() can not open file:%s\r\n", dir_.c_str());
    return -1;
  }
  const auto* from = static_cast<const uint8_t*>(source);
  int64_t done = 0;
  // Each partial pwrite continues at offset + done, and EINTR retries. A return of 0 is logged as
  // ENOSPC. pwrite leaves the file position alone, so writes and reads need no seek.
  while (done < count) {
    ssize_t n = pwrite(file_.fd(), from + done, static_cast<size_t>(count - done),
                       static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      GateLog(*log_, "FzxyBuf:MemcpyToFzxy() fwrite() return %i;last error=%i\r\n",
              static_cast<int>(n), n < 0 ? errno : ENOSPC);
      return -1;
    }
    done += n;
  }
  return count;
}

int64_t FzxyBuf::FzxyToMemcpy(void* destination, int64_t offset, int64_t count) {
  if (!ArgumentsOk(offset, count)) return -1;
  if (offset > m_Size - count) {
    GateLog(*log_,
            "FzxyBuf:FzxyToMemcpy() offset+size>m_Size outof range:offset=%lld,size=%lld,"
            "m_size=%lld\r\n",
            L(offset), L(count), L(m_Size));
    if (in_memory_) return -1;
    // File mode only: with m_Size = 100 and offset 90, count 20 becomes 10; offset 120 gives 0,
    // and the call returns 0 without reading.
    count = offset >= m_Size ? 0 : m_Size - offset;
  }
  if (in_memory_) {
    if (!m_data) {
      GateLog(*log_, "m_data=NULL:memcpytofzxy\r\n");
      return -1;
    }
    if (count > 0) std::memcpy(destination, m_data.get() + offset, static_cast<size_t>(count));
    return count;
  }
  if (!file_.valid()) {
    GateLog(*log_, "FzxyBuf:FzxyToMemcpy() can not open file:%s,last error=%i\r\n", dir_.c_str(),
            EBADF);
    return -1;
  }
  auto* to = static_cast<uint8_t*>(destination);
  int64_t done = 0;
  // A pread return of 0 means the file ended before count bytes were read, and it fails the whole
  // read.
  while (done < count) {
    ssize_t n = pread(file_.fd(), to + done, static_cast<size_t>(count - done),
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      GateLog(*log_, "FzxyBuf:FzxyToMemcpy() read file error!fread() return %i;last error=%i\r\n",
              static_cast<int>(n), n < 0 ? errno : 0);
      return -1;
    }
    done += n;
  }
  return count;
}

// Every field is exchanged, budget_held_ with budget_, so each buffer later gives its bytes back
// to the budget they came from.
void FzxyBuf::Swap(FzxyBuf& other) noexcept {
  std::swap(log_, other.log_);
  std::swap(m_data, other.m_data);
  std::swap(m_Size, other.m_Size);
  std::swap(valid_, other.valid_);
  std::swap(in_memory_, other.in_memory_);
  std::swap(dir_, other.dir_);
  std::swap(budget_, other.budget_);
  std::swap(budget_held_, other.budget_held_);
  file_.Swap(other.file_);
}

// Returns 0 when the folder cannot be opened. Paths are built by plain concatenation, so dir needs
// its trailing '/'. lstat with S_ISREG skips directories and symbolic links, and failed unlinks
// are not counted.
int RemoveStaleBufferFiles(const std::string& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return 0;
  // substr clamps to the name's length, so a name shorter than the prefix compares unequal instead
  // of throwing.
  const auto starts = [](std::string_view name, std::string_view head) {
    return name.substr(0, head.size()) == head;
  };
  const auto ends = [](std::string_view name, std::string_view tail) {
    return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
  };
  int removed = 0;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    // Example: "fzxy1.tmp", "Fzxy.tmp", "a.tmp.sig" and "veldtmpX" are removed, while "fzxy1.dat"
    // and "x.tmp" are not.
    const bool stale = ((starts(name, "fzxy") || starts(name, "Fzxy")) && ends(name, ".tmp")) ||
                       ends(name, ".tmp.sig") || starts(name, "veldtmp");
    if (!stale) continue;
    struct stat info {};
    const std::string path = dir + std::string(name);
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  closedir(folder);
  return removed;
}

bool CopyFzxy(FzxyBuf& from, int64_t from_offset, FzxyBuf& to, int64_t to_offset, int64_t count,
              uint8_t* work, int64_t work_len) {
  // GetData bypasses the buffers' own range checks, so the same sign and range tests are repeated
  // here. memmove keeps overlapping ranges correct when from and to are one buffer.
  if (from.in_memory() && to.in_memory() && from.GetData() != nullptr && to.GetData() != nullptr) {
    // Block to block: one copy, no work area (the ranges are checked by the buffers).
    if (count < 0 || from_offset < 0 || to_offset < 0 || from_offset > from.GetSize() - count ||
        to_offset > to.GetSize() - count) {
      return false;
    }
    if (count > 0)
      std::memmove(to.GetData() + to_offset, from.GetData() + from_offset,
                   static_cast<size_t>(count));
    return true;
  }
  // A work area is needed only when there are bytes to move.
  if (count > 0 && (work == nullptr || work_len <= 0)) return false;
  for (int64_t done = 0; done < count;) {
    // Example: 5 MiB through a 2 MiB work area moves as 2, 2 and 1 MiB. A read cut short at the
    // end of a file-mode source returns less than n and fails the copy.
    const int64_t n = count - done < work_len ? count - done : work_len;
    if (from.FzxyToMemcpy(work, from_offset + done, n) != n) return false;
    if (to.MemcpyToFzxy(to_offset + done, work, n) != n) return false;
    done += n;
  }
  return true;
}

}  // namespace veld
