/*
 * Starts child programs with posix_spawn, tracks them so they can be stopped and reaped, and
 * offers small helpers for loopback ports, /proc readings, program lookup and files. SpawnSetup
 * carries the attributes and file actions shared by ProcessSet::Start and RunToEnd, and Spawn
 * merges the environment and builds the nullptr-ended arrays posix_spawn needs. ProcessSet keeps
 * one Child record per started pid under mu_, and Exited, Stop, SignalAll and StopAll all read or
 * update it. A child's status is stored once, by whichever call reaps it. Stop and StopAll release
 * mu_ before waiting because Exited and Stop take it again.
 */
#include "e2e_processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Declared here because MergedEnvironment walks the current environment directly.
extern char** environ;

namespace veld::bench {
namespace {

// Turns a waitpid status into one int: the exit code when the child exited, 128 + signal when a
// signal ended it (SIGTERM 15 gives 143, SIGKILL 9 gives 137), and -1 for anything else.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// This process's environment with `extra` entries replacing those of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    // An entry without '=' makes find return npos, so the whole entry becomes its name.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Matching the name plus '=' keeps an extra PATHX=1 from replacing PATH.
    for (const std::string& x : extra) replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) merged.push_back(entry);
  }
  // Overrides go last: with PATH=/usr/bin and HOME=/root set and extra {PATH=/opt}, the result is
  // HOME=/root, PATH=/opt.
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// Holds pointers into `strings`, ended by nullptr, so they stay valid only while `strings` lives
// unchanged; Spawn keeps its copies alive until posix_spawn returns.
std::vector<char*> PointerList(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (std::string& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup final {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Own process group (so a terminal's Ctrl-C reaches only us, and we stop the children
  // in order), empty signal mask, default dispositions; output appended to `output`.
  void Prepare(const std::string& output, bool own_group) {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // These three are reset to their default action in the child, so a signal ignored here, such
    // as SIGPIPE, is not left ignored across exec.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // With POSIX_SPAWN_SETPGROUP, group 0 makes the child the leader of a new group named by its
    // own pid; without the flag, as in RunToEnd, this value is not used.
    posix_spawnattr_setpgroup(&attr_, 0);
    // File actions run in order: stdin from /dev/null, stdout opened on the output file, then
    // stderr duplicated from it, so both streams append to one file.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions_, 1, 2);
  }

  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::string* error) {
    // Copied because PointerList needs writable strings, and both copies must outlive the
    // posix_spawn call.
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = MergedEnvironment(env);
    std::vector<char*> arg_list = PointerList(args);
    std::vector<char*> env_list = PointerList(environment);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: args[0] is taken as a path with no $PATH search, and a
    // failure comes back as the return value rather than in errno.
    const int rc =
        posix_spawn(&pid, args[0].c_str(), &actions_, &attr_, arg_list.data(), env_list.data());
    if (rc != 0) {
      *error = "cannot start " + args[0] + ": " + std::strerror(rc);
      return -1;
    }
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

bool PortFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

pid_t ProcessSet::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& output_file, int stop_signal, std::string* error) {
  if (argv.empty()) {
    *error = "nothing to start";
    return -1;
  }
  SpawnSetup setup;
  setup.Prepare(output_file, true);
  // The lock covers spawning and recording together, so a SignalAll on another thread never misses
  // a child that has started.
  std::lock_guard<std::mutex> lock(mu_);
  const pid_t pid = setup.Spawn(argv, env, error);
  // The status stays -1 until the child is reaped.
  if (pid > 0) children_.push_back({pid, stop_signal, false, -1});
  return pid;
}

ProcessSet::Child* ProcessSet::Find(pid_t pid) {
  for (Child& c : children_) {
    if (c.pid == pid) return &c;
  }
  return nullptr;
}

// Unknown pids count as ended. WNOHANG returns 0 while the child runs, leaving it unreaped; once
// reaped, later calls answer from the record without calling waitpid.
bool ProcessSet::Exited(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  Child* c = Find(pid);
  if (c == nullptr) return true;
  if (!c->reaped) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      c->reaped = true;
      c->status = DecodeStatus(status);
    }
  }
  return c->reaped;
}

int ProcessSet::Stop(pid_t pid, int grace_ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Child* c = Find(pid);
    if (c == nullptr) return -1;
    // The signal is sent under the lock, and the lock is released before polling because Exited
    // takes it.
    if (!c->reaped) kill(pid, c->stop_signal);
  }
  // Even with grace_ms 0, one Exited check comes before SIGKILL.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (!Exited(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard<std::mutex> lock(mu_);
      Child* c = Find(pid);
      int status = 0;
      if (!c->reaped) {
        // After the grace, SIGKILL and a blocking waitpid follow; if that waitpid fails, the child
        // is still marked reaped and keeps status -1.
        kill(pid, SIGKILL);
        if (waitpid(pid, &status, 0) == pid) c->status = DecodeStatus(status);
        c->reaped = true;
      }
      break;
    }
    // Polls every 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Find cannot return null here, because children_ is only appended to and this pid was found
  // above.
  return Find(pid)->status;
}

void ProcessSet::SignalAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Child& c : children_) {
    if (!c.reaped) kill(c.pid, c.stop_signal);
  }
}

// Gathers pids newest first under the lock, then stops them one by one with a 10 s grace each
// outside it, since Stop takes the lock itself.
void ProcessSet::StopAll() {
  std::vector<pid_t> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      if (!it->reaped) running.push_back(it->pid);
    }
  }
  for (pid_t pid : running) Stop(pid, 10000);
}

// The child is not recorded in any ProcessSet and is not in a group of its own, so it gets the
// same terminal signals as this process. waitpid is retried when a signal interrupts it.
int RunToEnd(const std::vector<std::string>& argv, const std::string& output_file,
             std::string* error) {
  if (argv.empty()) return -1;
  SpawnSetup setup;
  setup.Prepare(output_file, false);
  const pid_t pid = setup.Spawn(argv, {}, error);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

uint16_t FreePortBlock(int count, uint16_t avoid, int avoid_count) {
  std::mt19937 random(std::random_device{}());
  // Below the kernel's range for outgoing connections (32768 on): a port picked there
  // could be taken by an outgoing connection between the check and the bind.
  std::uniform_int_distribution<int> pick(20000, 32000 - count);
  // Tries up to 500 random bases and returns 0 when none passes.
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int base = pick(random);
    // Skips a base whose block [base, base+count) overlaps [avoid, avoid+avoid_count): with count
    // 4, avoid 21000 and avoid_count 2, base 20998 is skipped and 20996 kept.
    if (avoid != 0 && base < avoid + avoid_count && avoid < base + count) continue;
    bool ok = true;
    // Stops at the first busy port of the block.
    for (int p = base; ok && p < base + count; ++p) ok = PortFree(static_cast<uint16_t>(p));
    if (ok) return static_cast<uint16_t>(base);
  }
  return 0;
}

bool WaitForText(ProcessSet& processes, pid_t pid, const std::function<std::string()>& read,
                 const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The text is checked before the exit and the deadline, so even timeout_ms 0 reads once.
    if (read().find(text) != std::string::npos) return true;
    if (processes.Exited(pid) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int64_t ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 tests the prefix only. A line such as "VmRSS:  5120 kB" streams 5120 and
    // stops at the unit; a file with no VmRSS line, or none at all, gives -1.
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      int64_t kib = -1;
      fields >> kib;
      return kib;
    }
  }
  return -1;
}

int64_t SettledResidentKib(pid_t pid) {
  // Runs at most 40 rounds of 50 ms (2 s); a process that is gone reads -1 twice and returns -1
  // after the first round.
  int64_t last = ResidentKib(pid);
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t now = ResidentKib(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

int64_t CpuMicros(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 may hold blanks and parentheses: count from its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long long utime = -1, stime = -1;
  // After the name: state (3), ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt,
  // majflt, cmajflt, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  // Eleven fields (3 to 13) were skipped above; a short or unparsable line gives -1.
  if (!(fields >> utime >> stime) || utime < 0 || stime < 0) return -1;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  // Converts ticks to microseconds: utime 250 and stime 50 at 100 ticks per second give 300 *
  // 1000000 / 100 = 3000000.
  return (utime + stime) * 1000000 / ticks;
}

std::string FindProgram(const std::vector<std::string>& names) {
  const char* path = getenv("PATH");
  // An unset or empty $PATH falls back to /usr/bin:/bin.
  const std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  // Each name is tried in every folder before the next name, so an earlier name wins even when a
  // later one sits in an earlier folder.
  for (const std::string& name : names) {
    size_t start = 0;
    // An empty element means the current folder: with "/usr/bin:", start reaches 9, the size, and
    // the empty element after the colon is checked as ".".
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file and an empty one both give "".
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string Tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  while (lines-- > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

std::string ProgramDir() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string takes its length from n.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // A path with no '/' gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace veld::bench
