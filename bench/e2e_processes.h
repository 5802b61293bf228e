// The processes the end-to-end load program starts (the simulator, the gateway) and the
// small process and port helpers around them. The ProcessSet owns its children and stops
// them when it goes away; Signal() may be called from the signal thread while the main
// thread starts and stops children (one mutex guards the list).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace veld::bench {

class ProcessSet final {
 public:
  ProcessSet() = default;
  ~ProcessSet() { StopAll(); }
  ProcessSet(const ProcessSet&) = delete;
  ProcessSet& operator=(const ProcessSet&) = delete;

  // Starts `argv` (argv[0] a path) in a process group of its own, with this process's
  // environment plus `env` ("NAME=value", overriding), an empty signal mask and standard
  // output and error appended to `output_file`. `stop_signal` is what Stop sends first.
  // Returns the pid, or -1 with `error` set when it could not be started.
  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& output_file, int stop_signal, std::string* error);

  // Whether `pid` (one of ours) has ended; reaps it and stores its status when so.
  bool Exited(pid_t pid);

  // Sends the child's stop signal, waits up to `grace_ms` for it to end, then kills it.
  // Returns its exit status (128 + N when ended by signal N), or -1 for an unknown pid.
  int Stop(pid_t pid, int grace_ms);

  // Sends every running child its stop signal without waiting (the Ctrl-C path).
  void SignalAll();

  // Stops every child still running, newest first.
  void StopAll();

 private:
  struct Child {
    pid_t pid;
    int stop_signal;
    bool reaped;
    int status;
  };
  Child* Find(pid_t pid);  // REQUIRES: mu_ held

  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
};

// Runs `argv` to its end with its output appended to `output_file`. Returns the exit
// status, or -1 when it could not be started.
int RunToEnd(const std::vector<std::string>& argv, const std::string& output_file,
             std::string* error);

// A port P such that P .. P + count - 1 could all be bound on 127.0.0.1 a moment ago and
// none of them lies in [avoid, avoid + avoid_count). 0 when none was found.
uint16_t FreePortBlock(int count, uint16_t avoid = 0, int avoid_count = 0);

// Waits up to `timeout_ms` until what `read` returns (read again every 50 ms) contains
// `text`, or until `pid` has ended (checked through `processes`). Returns true when the
// text appeared.
bool WaitForText(ProcessSet& processes, pid_t pid, const std::function<std::string()>& read,
                 const std::string& text, int timeout_ms);

// Resident memory of process `pid` in KiB (VmRSS in /proc/PID/status), -1 when unreadable.
int64_t ResidentKib(pid_t pid);
// The same once it has settled: read every 50 ms until two readings agree (at most 2 s),
// for a figure taken just after the last reply, while the gateway may still be giving
// back a large frame's buffers.
int64_t SettledResidentKib(pid_t pid);

// CPU time process `pid` has used so far, all its threads (also ended ones), in user and
// kernel mode together: utime + stime of /proc/PID/stat in microseconds (the kernel counts
// in clock ticks, usually 10 ms). -1 when unreadable.
int64_t CpuMicros(pid_t pid);

// The full path of the first of `names` found as an executable in a folder of $PATH,
// "" when none is.
std::string FindProgram(const std::vector<std::string>& names);

// The whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The last `lines` lines of `text` (all of it when it has fewer).
std::string Tail(const std::string& text, size_t lines);

// The folder of the running program (from /proc/self/exe), "" when unknown.
std::string ProgramDir();

}  // namespace veld::bench
