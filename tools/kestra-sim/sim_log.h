// The simulator's log: one line per thing received or done, "YYYYMMDDhhmmss <text>",
// appended to the log file (when one is set) and copied to standard error, so tests can
// read what the simulator saw. Owns its file. Safe to call from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace veld::sim {

class SimLog final {
 public:
  SimLog() = default;
  ~SimLog();
  SimLog(const SimLog&) = delete;
  SimLog& operator=(const SimLog&) = delete;

  // Opens `path` for appending (created when missing). Returns true, or false when it
  // cannot be opened (lines then go to standard error only).
  bool Open(const std::string& path);
  // Whether lines are copied to standard error (default true).
  void set_echo(bool echo) { echo_ = echo; }

  // Writes one line; `format` is printf-like, the line end is added.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex lock_;
  FILE* file_ = nullptr;  // guarded by lock_
  bool echo_ = true;
};

}  // namespace veld::sim
