// TCP sockets for the gateway: an owning descriptor class and the few socket steps the
// gateway takes one by one (so each failure can be named), over POSIX sockets.
// Functions are safe to call from any thread; a UniqueFd belongs to one owner.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace veld::platform {

// Owns one file descriptor and closes it on destruction.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A new IPv4 TCP socket (close-on-exec, SO_REUSEADDR set). Invalid on failure, errno set.
UniqueFd NewTcpSocket();

// Binds `fd` to `address` (dotted IPv4; "" or "0.0.0.0" = any) and `port`.
// Returns 0, or the errno value on failure.
int BindIpv4(int fd, const std::string& address, uint16_t port);

// listen(); returns 0 or the errno value.
int Listen(int fd, int backlog);

// Accepts one connection without blocking. Returns the new descriptor (close-on-exec,
// blocking mode), or -1 when none is waiting or on error (errno set). Fills the peer
// address as dotted text and the port as decimal text when not null.
int AcceptConnection(int listen_fd, std::string* peer_address, std::string* peer_port);

// Makes the listening socket non-blocking, so an accept that finds nothing returns.
bool SetNonBlocking(int fd, bool on);

// The local port a socket is bound to, 0 when unknown.
uint16_t LocalPort(int fd);

}  // namespace veld::platform
