#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace veld::testing {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "veldgate-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempRoot::~TempRoot() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempRoot::Sub(const std::string& relative) const { return path_ + "/" + relative; }

static int BindLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The lowest port the kernel hands out to outgoing connections. Ports picked for a test's
// servers stay below it: an outgoing connection of a test running beside this one (or the
// readiness probe's own connect) can then never hold the port between the check here and
// the server's bind, nor connect to itself on it.
static int EphemeralPortsFrom() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low)) low = 32768;
  return low;
}

uint16_t FreePortRange(int count) {
  std::mt19937 rng(std::random_device{}());
  const int below = EphemeralPortsFrom() - count;
  std::uniform_int_distribution<int> pick(20000, below > 21000 ? below : 50000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t base = static_cast<uint16_t>(pick(rng));
    bool all_free = true;
    for (int i = 0; i < count && all_free; ++i) {
      int fd = BindLoopback(static_cast<uint16_t>(base + i));
      if (fd < 0)
        all_free = false;
      else
        close(fd);
    }
    if (all_free) return base;
  }
  return 0;
}

uint16_t FreePort() { return FreePortRange(1); }

std::string BinDir() {
  const char* dir = std::getenv("VELD_BIN_DIR");
  if (dir != nullptr) return dir;
  // The test binaries sit beside the programs.
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace veld::testing
