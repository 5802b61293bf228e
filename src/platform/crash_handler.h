// Crash report: handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that append an
// exception section and a stack section (GBK texts) to the crash report file, then let the
// process die of the same signal. Owns the process-wide signal dispositions, the alternate
// signal stack and the report path. Set-up calls: one thread at a time (the gateway thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veld::platform {

// Longest report path kept, in bytes (a Linux path, not the old 259-character limit).
inline constexpr size_t kMaxCrashReportPath = 4095;

// Size of each alternate signal stack the crash report runs on: room for the stack walk
// and the symbol lookup.
inline constexpr size_t kCrashStackSize = 256 * 1024;

// Seconds the report may take before the process is ended anyway (a report stuck on a
// lock held by the dead code must not keep a broken process alive).
inline constexpr unsigned kCrashReportSeconds = 20;

// Sets the file that crash reports are appended to; "" switches reports off.
// Returns 1 when the path is stored. Returns 0 for a path longer than kMaxCrashReportPath
// or holding a NUL byte: reports are then off rather than written to a cut-down name.
// REQUIRES: no crash report is being written at the same time.
int SetCrashReportPath(std::string_view path);

// Installs the crash handlers on the calling thread's alternate stack (allocated here).
// Returns 1 when installed or already installed (a second call changes nothing and keeps
// the dispositions remembered by the first); 0 when the stack or a handler could not be
// set up, in which case nothing stays changed.
int InstallCrashHandler();

// Restores the dispositions and the alternate stack found by InstallCrashHandler and
// releases the stack. Does nothing when the handlers are not installed.
// REQUIRES: called on the thread that installed them (the stack is kept, not released,
// when another thread calls).
void RemoveCrashHandler();

// Gives the constructing thread its own alternate signal stack for as long as the object
// lives, so that a stack overflow on that thread is still reported. Construct it at the
// top of a thread's function; the previous alternate stack comes back on destruction.
// Thread rule: created and destroyed on the same thread.
class ThreadCrashStack final {
 public:
  ThreadCrashStack();
  ~ThreadCrashStack();
  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

  // True when the stack is in place.
  bool ok() const { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;
  bool had_previous_ = false;
  void* previous_sp_ = nullptr;
  size_t previous_size_ = 0;
  int previous_flags_ = 0;
};

// The allocated section of an ELF file that holds a link-time address.
struct ElfSectionHit {
  char name[64];    // section name, NUL-terminated, cut to 63 bytes
  uint64_t offset;  // address minus the section's start address
};

// Looks up the allocated section of the 64-bit little-endian ELF file open on `fd` that
// holds link-time address `address` (the run-time address minus the module's load bias).
// Returns 1 and fills *hit for the first such section in the section table; 0 when the
// file is not such an ELF file, is cut short, or no section holds the address. Reads the
// file with pread only and allocates nothing, so it may run in a signal handler.
int FindElfSection(int fd, uint64_t address, ElfSectionHit* hit);

}  // namespace veld::platform
