// ChildProcess: a program started by a test, with its output in a file, stopped (and
// killed if need be) when the object goes away, also when the test fails. Test thread
// only.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace veld::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] a path) with the test's environment plus `env` (NAME=value
  // entries override). Standard output and error go to `output_file`. Returns false
  // when it could not be started. May be called again: a process of an earlier start
  // that still runs is killed first.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& output_file);

  // Sends `signal` to the process.
  void Signal(int signal);

  // Waits up to `timeout_ms` for the process to end. Returns its exit status (0-255),
  // 128 + N when killed by signal N, or -1 when it is still running.
  int Wait(int timeout_ms);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs `argv` to its end with extra `env` entries; returns the exit status and puts
// stdout and stderr into *output.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string* output, int timeout_ms = 30000);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForListening(uint16_t port, int timeout_ms);

}  // namespace veld::testing
