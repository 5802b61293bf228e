// FzxyBuf: the message buffer of a session, a byte buffer of fixed size that lives in
// memory or, when it is large, in an anonymous temporary file of its own. Without a
// BufferBudget the content goes to a file from 2 MiB on; with one, it stays in memory as
// far as the budget allows. The file has no name from the start, so nothing of a frame is
// left on disk when the buffer goes or the process dies. The buffer owns its block and
// its file (dropped by Clear, SetSize and the destructor). Not thread safe: a buffer
// belongs to one session thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/temp_file.h"
#include "wire/buffer_budget.h"

namespace veld {

class GateLogger;

// Sizes from this one on put the content in a file (buffers without a budget).
inline constexpr int64_t kFzxyFileThreshold = 0x200000;
// Largest piece any copy between a buffer and a socket, file or zlib moves at once.
inline constexpr int64_t kFzxyPiece = 0x200000;
// The largest content a buffer keeps after its frame is done (ReleaseIfLarge).
inline constexpr int64_t kFzxyKeepLimit = 0x10000;

class FzxyBuf final {
 public:
  // `log` must outlive the buffer. The buffer refuses every operation until Init.
  explicit FzxyBuf(GateLogger& log);
  ~FzxyBuf();
  FzxyBuf(const FzxyBuf&) = delete;
  FzxyBuf& operator=(const FzxyBuf&) = delete;

  // Init: size 0, no content, memory mode; file-mode content will go to a new anonymous
  // file on the file system of `dir` (ends with '/', must exist). With `budget` (which
  // must outlive the buffer), content stays in memory as far as the budget allows.
  // Drops earlier content. Returns 1.
  int Init(const std::string& dir, BufferBudget* budget = nullptr);
  // The same folder and budget as `other`: for a buffer that will take its place.
  int InitLike(const FzxyBuf& other) { return Init(other.dir_, other.budget_); }

  // GetSize: the size in bytes (0 before Init).
  int64_t GetSize() const { return m_Size; }

  // SetSize: drops the old content and prepares a buffer of `n` zero bytes (memory
  // mode) or an empty file that is filled by MemcpyToFzxy (file mode: n >= 2 MiB without
  // a budget, or more than the budget allows). Returns n; -1 for a negative n, exhausted
  // memory, a file that cannot be created, or a buffer without Init (the size is 0 then).
  int64_t SetSize(int64_t n);

  // Truncate: cuts the content to its first `n` bytes (0 <= n <= GetSize()), for a frame
  // built in room sized by an upper bound. Returns n, or -1 (size unchanged).
  int64_t Truncate(int64_t n);

  // Clear: size 0, the file deleted, the block freed. Returns 1 (-1 without Init).
  int Clear();

  // ReleaseIfLarge: for a frame that is done. Content above kFzxyKeepLimit bytes is
  // dropped as by Clear (the block freed, the file deleted), so a session that waits
  // holds no large frame; smaller content stays as it is. Returns 1 when content was
  // dropped, 0 when it stays, -1 without Init.
  int ReleaseIfLarge();

  // MemcpyToFzxy: copies `count` bytes from `source` into the buffer at byte `offset`.
  // Positions are plain offsets from the buffer's start in both modes (never pointers
  // into GetData()). A file-mode buffer is written where the offset says; reading a part
  // never written fails. Returns count; -1 when the range leaves the buffer, an argument
  // is negative, or a write fails (a full disk fails the copy; the content is then
  // undefined and the caller drops the buffer).
  int64_t MemcpyToFzxy(int64_t offset, const void* source, int64_t count);

  // FzxyToMemcpy: copies up to `count` bytes from byte `offset` to `destination`.
  // Memory mode: the whole range must lie in the buffer. File mode: a range past the
  // end is cut at the end (logged). Returns the number of bytes copied; -1 on a negative
  // argument, a range outside a memory-mode buffer, or a read that finds nothing.
  int64_t FzxyToMemcpy(void* destination, int64_t offset, int64_t count);

  // GetData: the block (GetSize() bytes, plus 10 spare zero bytes) in memory mode;
  // null in file mode or before SetSize. Owned by the buffer.
  uint8_t* GetData() { return in_memory_ ? m_data.get() : nullptr; }
  const uint8_t* GetData() const { return in_memory_ ? m_data.get() : nullptr; }

  // True when the content is in the block, false when it is in the file.
  bool in_memory() const { return in_memory_; }
  // A path that opens the file of a file-mode buffer while the buffer holds it ("" in
  // memory mode): for calls that read a whole file by its path.
  const std::string& file_path() const { return file_.path(); }
  // The folder given to Init.
  const std::string& dir() const { return dir_; }
  GateLogger& log() const { return *log_; }

  // Exchanges content, mode, file, folder and budget with `other` (the logger reference
  // is swapped too). Used to put a rebuilt frame in place of the old one.
  void Swap(FzxyBuf& other) noexcept;

 private:
  // Refuses (with its log line) an uninitialised buffer, a negative count or offset.
  bool ArgumentsOk(int64_t offset, int64_t count) const;
  void DropContent();

  struct FreeBlock {
    void operator()(uint8_t* block) const;
  };

  GateLogger* log_;
  std::unique_ptr<uint8_t[], FreeBlock> m_data;
  int64_t m_Size = 0;
  bool valid_ = false;
  bool in_memory_ = true;
  std::string dir_;
  BufferBudget* budget_ = nullptr;
  int64_t budget_held_ = 0;  // what this buffer took from budget_
  platform::TempFile file_;
};

// RemoveStaleBufferFiles: deletes the named temporary files that message buffers and
// their staging steps of older versions left in `dir` when the gateway ended without
// cleaning up ("fzxy*.tmp", "Fzxy*.tmp", "*.tmp.sig", "veldtmp*"): they may hold a
// client's data in the clear. For start-up, before any session runs. Returns the number
// of files removed.
int RemoveStaleBufferFiles(const std::string& dir);

// CopyFzxy: copies `count` bytes from `from` at `from_offset` to `to` at `to_offset`:
// between two memory-mode buffers in one copy (`work` may be null then), otherwise in
// pieces of at most `work_len` bytes through the caller's `work` area, so a file-mode
// frame never sits in ordinary memory whole. True when every byte moved (false for a
// range outside either buffer).
bool CopyFzxy(FzxyBuf& from, int64_t from_offset, FzxyBuf& to, int64_t to_offset, int64_t count,
              uint8_t* work, int64_t work_len);

}  // namespace veld
