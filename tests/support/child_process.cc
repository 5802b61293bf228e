/*
 * Starts a test program with posix_spawn, with the test's environment merged with override
 * entries, standard input from /dev/null, and standard output and error written to one file. pid_
 * and a cached exit status (status_) let Signal, a restart and the destructor act only on a
 * process that has not been reaped. Wait checks waitpid with WNOHANG every 20 ms until a deadline
 * and records the status once. RunProgram pairs Start and Wait with a scratch output file.
 * WaitForListening retries a loopback TCP connect until it succeeds or time runs out.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace veld::testing {

// Kills and reaps only a process that was started and whose status Wait has not recorded; a pid
// that was already reaped is never signalled.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& output_file) {
  // A process object may be started again once its process ended (a gateway restarted
  // under a new PIN, say): forget the old status so the new process is stopped too. One
  // still running is stopped first.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  status_ = -1;
  std::vector<std::string> environment;
  // Each inherited entry is kept unless an `env` entry has the same name (the text before the
  // first '='). For example, inherited PATH=/bin with env {"PATH=/x"} keeps only PATH=/x, which is
  // appended after the inherited entries.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& o : env) overridden |= o.substr(0, o.find('=')) == name;
    if (!overridden) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  // These char* arrays point into `argv` and `environment`, which outlive the posix_spawn call.
  // Both arrays end with the null pointer that exec expects.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in order: fd 0 opens /dev/null, fd 1 opens output_file and truncates it, then
  // fd 2 becomes a copy of fd 1. Stdout and stderr therefore share one file offset, and a restart
  // onto the same file drops earlier output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child must not inherit the test's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn treats args[0] as a path and does no PATH search. It returns an error number on
  // failure, and pid_ is then reset so later calls treat the object as never started.
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

// Exit status N gives N, and signal N gives 128 + N, so SIGKILL gives 137. The status is cached so
// later calls return it without calling waitpid on a reaped pid. A timeout of 0 still checks once.
int ChildProcess::Wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string* output, int timeout_ms) {
  // `child` is declared after `scratch`, so on a timeout the child is killed and reaped before the
  // scratch directory goes away. Output written up to that point is still read.
  TempRoot scratch;
  std::string file = scratch.Sub("output.txt");
  ChildProcess child;
  if (!child.Start(argv, env, file)) return -1;
  int status = child.Wait(timeout_ms);
  if (output != nullptr) *output = ReadFile(file);
  return status;
}

bool WaitForListening(uint16_t port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a new socket, closed at once. Tries are 50 ms apart until the deadline.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace veld::testing
