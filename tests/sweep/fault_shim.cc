// The fault shim: a library loaded with LD_PRELOAD into a test helper or a gateway process
// that counts the file calls made on chosen paths and makes the Nth call of one kind fail,
// so the sweeps can fail every write, sync, rename and open of one save in turn.
//
// Set in the environment of the process:
//   VELD_FAULT_MATCH  ':'-separated path fragments; only files whose path holds one of
//                     them are counted (open and rename by path, write, sync and truncate
//                     by the descriptors those opens returned)
//   VELD_FAULT_CALL   the kind to fail: open, write, fsync, rename or ftruncate
//   VELD_FAULT_N      the number (from 1) of the call of that kind to fail; 0 or unset:
//                     count only
//   VELD_FAULT_ERRNO  the error of the failed call (default EIO)
//   VELD_FAULT_FULL   "1" with VELD_FAULT_CALL=write: the disk fills at the Nth write,
//                     which writes half its bytes; every later counted write fails with
//                     ENOSPC
//   VELD_FAULT_REPORT a file that gets the counts when the process exits, one line
//                     "open=A write=B fsync=C rename=D ftruncate=E injected=F"
//   VELD_FAULT_ARM    "later": nothing is counted until the process calls
//                     veld_fault_arm() (found with dlsym), so a helper can leave out
//                     the loads that come before the operation under test
// The counters are atomic: any thread may make the calls.
// The shim defines both the plain and the "64" names of the calls, so the headers must
// not rename the plain ones to the "64" ones.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Kind { kOpen, kWrite, kFsync, kRename, kFtruncate, kKinds };
constexpr const char* kKindNames[kKinds] = {"open", "write", "fsync", "rename", "ftruncate"};

constexpr int kMaxFd = 65536;
std::atomic<bool> g_watched[kMaxFd];
std::atomic<long> g_count[kKinds];
std::atomic<long> g_injected{0};
std::atomic<bool> g_armed{true};
std::atomic<bool> g_disk_full{false};

struct Settings {
  char match[1024] = "";
  int kind = -1;
  long n = 0;
  int err = EIO;
  bool full = false;
  char report[1024] = "";
};
Settings g_settings;

void ReadSettings() {
  const char* match = getenv("VELD_FAULT_MATCH");
  if (match != nullptr) snprintf(g_settings.match, sizeof g_settings.match, "%s", match);
  const char* call = getenv("VELD_FAULT_CALL");
  for (int k = 0; call != nullptr && k < kKinds; ++k) {
    if (strcmp(call, kKindNames[k]) == 0) g_settings.kind = k;
  }
  const char* n = getenv("VELD_FAULT_N");
  if (n != nullptr) g_settings.n = strtol(n, nullptr, 10);
  const char* err = getenv("VELD_FAULT_ERRNO");
  if (err != nullptr) g_settings.err = static_cast<int>(strtol(err, nullptr, 10));
  const char* full = getenv("VELD_FAULT_FULL");
  g_settings.full = full != nullptr && strcmp(full, "1") == 0;
  const char* report = getenv("VELD_FAULT_REPORT");
  if (report != nullptr) snprintf(g_settings.report, sizeof g_settings.report, "%s", report);
  const char* arm = getenv("VELD_FAULT_ARM");
  g_armed.store(arm == nullptr || strcmp(arm, "later") != 0);
}

__attribute__((constructor)) void ShimStart() { ReadSettings(); }

void* Real(const char* name) { return dlsym(RTLD_NEXT, name); }

bool PathWatched(const char* path) {
  if (!g_armed.load() || path == nullptr || g_settings.match[0] == '\0') return false;
  const char* part = g_settings.match;
  while (*part != '\0') {
    const char* end = strchr(part, ':');
    const size_t len = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
    if (len > 0) {
      for (const char* p = path; *p != '\0'; ++p) {
        if (strncmp(p, part, len) == 0) return true;
      }
    }
    if (end == nullptr) break;
    part = end + 1;
  }
  return false;
}

bool FdWatched(int fd) { return g_armed.load() && fd >= 0 && fd < kMaxFd && g_watched[fd].load(); }

// Counts a call of `kind` on a watched file; true when this one is to fail.
bool CountAndFail(int kind) {
  const long number = ++g_count[kind];
  if (kind == g_settings.kind && g_settings.n > 0 && number == g_settings.n) {
    ++g_injected;
    return true;
  }
  return false;
}

void Watch(int fd, const char* path) {
  if (fd >= 0 && fd < kMaxFd) g_watched[fd].store(PathWatched(path));
}

__attribute__((destructor)) void ShimEnd() {
  if (g_settings.report[0] == '\0') return;
  using OpenFn = int (*)(const char*, int, ...);
  auto real_open = reinterpret_cast<OpenFn>(Real("open"));
  const int fd = real_open(g_settings.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[256];
  const int len = snprintf(line, sizeof line,
                           "open=%ld write=%ld fsync=%ld rename=%ld ftruncate=%ld injected=%ld\n",
                           g_count[kOpen].load(), g_count[kWrite].load(), g_count[kFsync].load(),
                           g_count[kRename].load(), g_count[kFtruncate].load(), g_injected.load());
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  auto real_write = reinterpret_cast<WriteFn>(Real("write"));
  if (len > 0) real_write(fd, line, static_cast<size_t>(len));
  close(fd);
}

int OpenCommon(const char* symbol, int dirfd, bool at, const char* path, int flags, mode_t mode) {
  if (PathWatched(path) && CountAndFail(kOpen)) {
    errno = g_settings.err;
    return -1;
  }
  int fd;
  if (at) {
    using Fn = int (*)(int, const char*, int, ...);
    fd = reinterpret_cast<Fn>(Real(symbol))(dirfd, path, flags, mode);
  } else {
    using Fn = int (*)(const char*, int, ...);
    fd = reinterpret_cast<Fn>(Real(symbol))(path, flags, mode);
  }
  Watch(fd, path);
  return fd;
}

mode_t ModeArg(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

// Starts the counting (see VELD_FAULT_ARM).
__attribute__((visibility("default"))) void veld_fault_arm() { g_armed.store(true); }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenCommon("open", AT_FDCWD, false, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenCommon("open64", AT_FDCWD, false, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenCommon("openat", dirfd, true, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenCommon("openat64", dirfd, true, path, flags, mode);
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFd) g_watched[fd].store(false);
  using Fn = int (*)(int);
  return reinterpret_cast<Fn>(Real("close"))(fd);
}

ssize_t write(int fd, const void* data, size_t len) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  if (FdWatched(fd)) {
    if (g_disk_full.load()) {
      ++g_count[kWrite];
      errno = ENOSPC;
      return -1;
    }
    if (CountAndFail(kWrite)) {
      if (!g_settings.full || len < 2) {
        errno = g_settings.err;
        return -1;
      }
      // The disk fills part-way through this write.
      g_disk_full.store(true);
      return reinterpret_cast<Fn>(Real("write"))(fd, data, len / 2);
    }
  }
  return reinterpret_cast<Fn>(Real("write"))(fd, data, len);
}

ssize_t pwrite(int fd, const void* data, size_t len, off_t offset) {
  if (FdWatched(fd) && CountAndFail(kWrite)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  return reinterpret_cast<Fn>(Real("pwrite"))(fd, data, len, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t len, off_t offset) {
  if (FdWatched(fd) && CountAndFail(kWrite)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  return reinterpret_cast<Fn>(Real("pwrite64"))(fd, data, len, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (FdWatched(fd) && CountAndFail(kWrite)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = ssize_t (*)(int, const struct iovec*, int);
  return reinterpret_cast<Fn>(Real("writev"))(fd, iov, count);
}

int fsync(int fd) {
  if (FdWatched(fd) && CountAndFail(kFsync)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = int (*)(int);
  return reinterpret_cast<Fn>(Real("fsync"))(fd);
}

int fdatasync(int fd) {
  if (FdWatched(fd) && CountAndFail(kFsync)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = int (*)(int);
  return reinterpret_cast<Fn>(Real("fdatasync"))(fd);
}

int ftruncate(int fd, off_t length) {
  if (FdWatched(fd) && CountAndFail(kFtruncate)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = int (*)(int, off_t);
  return reinterpret_cast<Fn>(Real("ftruncate"))(fd, length);
}

int ftruncate64(int fd, off_t length) {
  if (FdWatched(fd) && CountAndFail(kFtruncate)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = int (*)(int, off_t);
  return reinterpret_cast<Fn>(Real("ftruncate64"))(fd, length);
}

int rename(const char* from, const char* to) {
  if ((PathWatched(from) || PathWatched(to)) && CountAndFail(kRename)) {
    errno = g_settings.err;
    return -1;
  }
  using Fn = int (*)(const char*, const char*);
  return reinterpret_cast<Fn>(Real("rename"))(from, to);
}

}  // extern "C"
