/*
 * Thin wrappers over POSIX socket calls that report failure as an errno value, -1 or 0, so callers
 * can name the step that failed. UniqueFd::Reset closes the held descriptor before taking the new
 * one.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace veld::platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

UniqueFd NewTcpSocket() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) {
    int one = 1;
    // Lets a restarted gateway bind its port while old connections linger in TIME_WAIT; a failure
    // of this option is ignored.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  return fd;
}

int BindIpv4(int fd, const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // An empty address means any interface; text that inet_pton rejects gives EINVAL without calling
  // bind.
  if (address.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return EINVAL;
  }
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

int Listen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : errno; }

int AcceptConnection(int listen_fd, std::string* peer_address, std::string* peer_port) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  // Retries only on EINTR; when the listener is non-blocking, an empty queue ends with -1 and
  // EAGAIN.
  do {
    fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (peer_address != nullptr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    *peer_address = text;
  }
  if (peer_port != nullptr) *peer_port = std::to_string(ntohs(peer.sin_port));
  return fd;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Changes only O_NONBLOCK, keeping the other status flags read by F_GETFL.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // 0 doubles as the failure value, and an unbound socket also reports port 0.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace veld::platform
