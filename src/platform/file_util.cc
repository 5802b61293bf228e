/*
 * Implements the POSIX file helpers: existence and size tests, directory creation, whole-file
 * reads and the atomic replace. WriteFileAtomically writes a uniquely named temporary file next to
 * the target, syncs it, renames it over the target and syncs the directory.
 * RemoveOrphanedTempFiles parses those temporary names to find writers that died. WriteFully and
 * ReadFullyAt loop over short transfers and EINTR, and ErrnoText formats every error text the
 * helpers build.
 */
#include "platform/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace veld::platform {
namespace {

// A path without a slash has the current directory as parent, "/x" has "/", and "a/b/c" gives
// "a/b".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Failures are ignored, and the caller still reports success after the rename.
void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  // A missing file and an empty file both give 0.
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash. For "/a/b" the prefixes tried are "/a" and then,
    // once find returns npos, the whole path.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    // An empty or "/" prefix, such as "//a" produces, is skipped.
    if (partial.empty() || partial == "/") continue;
    // EEXIST is accepted even when the existing entry is not a directory; the stat below catches
    // that case.
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                         std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + " " + path + ": " + ErrnoText(errno);
    return false;
  };
  std::string dir = ParentOf(path);
  if (!MakeDirs(dir)) return fail("cannot create the folder of");
  // The PID and a random number keep concurrent writers apart, and O_EXCL makes a clash fail
  // instead of sharing a file. RemoveOrphanedTempFiles parses exactly this form.
  std::string tmp =
      path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create a temporary file for");
  bool ok = WriteFully(fd, data.data(), data.size()) == data.size() && fsync(fd) == 0;
  // errno is saved before close can change it, so the message names the first failure.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // Only a failed rename needs its errno taken here; an earlier failure has already saved its
    // own.
    if (ok) saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return fail("cannot write");
  }
  SyncDirectory(dir);
  return true;
}

namespace {

// The PID in a name of the form "<name>.tmp<PID>-<digits>", or 0 when it has another form.
pid_t TempFileWriter(const std::string& name) {
  // rfind takes the last ".tmp", so "a.tmp.tmp123-4" gives PID 123. A name that starts with ".tmp"
  // has no base name and is rejected.
  const size_t tmp = name.rfind(".tmp");
  if (tmp == std::string::npos || tmp == 0) return 0;
  const size_t dash = name.find('-', tmp + 4);
  if (dash == std::string::npos || dash == tmp + 4 || dash + 1 == name.size()) return 0;
  auto digits = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  // At most nine PID digits, so the value fits pid_t. For example, "conf.tmp4242-17" gives 4242.
  if (dash - (tmp + 4) > 9 || !digits(tmp + 4, dash) || !digits(dash + 1, name.size())) return 0;
  return static_cast<pid_t>(std::stol(name.substr(tmp + 4, dash - tmp - 4)));
}

}  // namespace

int RemoveOrphanedTempFiles(const std::string& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    const pid_t writer = TempFileWriter(name);
    // The file is skipped unless kill reports ESRCH, so a live process, or one this process may
    // not signal (EPERM), keeps its file.
    if (writer <= 0 || (kill(writer, 0) == 0 || errno != ESRCH)) continue;
    const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
    struct stat st {};
    // lstat rather than stat, so a symbolic link with a matching name is never followed or
    // removed; only regular files count.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  closedir(folder);
  return removed;
}

bool ReadWholeFile(const std::string& path, std::string* out, uint64_t max_size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // out is cleared only after the open succeeds, so an unreadable path leaves its old content.
  out->clear();
  // On the heap: session threads read the settings at every server connection, and a
  // 64 KiB frame would take a quarter of their stack.
  constexpr size_t kPiece = 65536;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPiece]);
  if (!buffer) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // The limit is checked before appending, so a file of exactly max_size bytes is accepted. A
    // larger file returns false with out partly filled.
    if (out->size() + static_cast<uint64_t>(n) > max_size) {
      ok = false;
      break;
    }
    out->append(buffer.get(), static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

size_t WriteFully(int fd, const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, bytes + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so ENOSPC is set for the caller to report.
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool ReadFullyAt(int fd, void* out, size_t len, int64_t offset) {
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(fd, bytes + done, len - done,
                            static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before len bytes were read, and it fails like an error.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ErrnoText(int err) {
  char buffer[256];
  const char* text = strerrordesc_np(err);  // thread-safe, unlike strerror
  snprintf(buffer, sizeof buffer, "%s (0x%x)", text != nullptr ? text : "Unknown error",
           static_cast<unsigned>(err));
  return buffer;
}

}  // namespace veld::platform
