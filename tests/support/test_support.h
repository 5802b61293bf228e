// Helpers shared by the tests: a fresh instance root per test, free loopback ports and
// the paths of the built programs. Test-thread only.
#pragma once

#include <cstdint>
#include <string>

namespace veld::testing {

// A fresh temporary directory used as VELDGATE_ROOT; removed with its content when the
// object goes out of scope.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string Sub(const std::string& relative) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's range for
// outgoing connections (see FreePortRange).
uint16_t FreePort();

// A base port P such that P .. P+count-1 were all free a moment ago, all below the
// kernel's range for outgoing connections, so that no outgoing connection of a test running
// beside this one takes them before a server binds them, and a connect to one of them
// never meets itself.
uint16_t FreePortRange(int count);

// Directory of the built programs (VELD_BIN_DIR, set by CTest).
std::string BinDir();

// Whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes `content` to `path`, creating missing directories.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace veld::testing
