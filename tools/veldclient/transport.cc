/*
 * Provides the TCP side of the transport: a poll-based wait helper, SocketTransport's reads and
 * writes with time-outs, and connection setup. ConnectTcp resolves IPv4 addresses and tries each
 * with a non-blocking connect bounded by the time-out. It returns a blocking socket with
 * keep-alive and no-delay set, which SocketTransport then owns. SocketTransport waits with poll
 * before every recv and after every stalled send. LocalEndpoint and ErrnoText give the local
 * address and readable error texts to other callers.
 */
#include "veldclient/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veld::client {
namespace {

// Waits until `fd` is ready for `events`. Returns 1 ready, 0 time-out, -1 error.
int WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = poll(&p, 1, timeout_ms);
    // An interrupted poll is retried with the full time-out again, so signals can make the total
    // wait longer.
    if (rc < 0 && errno == EINTR) continue;
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }
}

}  // namespace

int64_t SocketTransport::Read(void* buf, size_t len, int timeout_ms) {
  for (;;) {
    const int ready = WaitFor(fd_.get(), POLLIN, timeout_ms);
    if (ready == 0) return kIoTimeout;
    if (ready < 0) return kIoError;
    // Reached only after poll reports readiness; a recv that then fails with EAGAIN goes back to
    // waiting, and the time-out starts over.
    const ssize_t n = recv(fd_.get(), buf, len, 0);
    if (n > 0) return n;
    if (n == 0) return kIoClosed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return kIoError;
  }
}

int64_t SocketTransport::WriteAll(const void* buf, size_t len, int timeout_ms) {
  const char* p = static_cast<const char*>(buf);
  size_t left = len;
  while (left > 0) {
    // MSG_DONTWAIT keeps each send from blocking so that poll enforces the time-out. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = send(fd_.get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = WaitFor(fd_.get(), POLLOUT, timeout_ms);
      if (ready == 0) return kIoTimeout;
      if (ready < 0) return kIoError;
      continue;
    }
    // A send that returns 0 or fails with any other errno ends as kIoError; the count already sent
    // is not returned.
    return kIoError;
  }
  return static_cast<int64_t>(len);
}

void SocketTransport::ShutdownWrite() { shutdown(fd_.get(), SHUT_WR); }

platform::UniqueFd ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                              ClientError* error) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  // Only IPv4 addresses are requested, matching LocalEndpoint, which reads only AF_INET.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) {
    Fail(error, ClientStatus::kConnectFailed,
         "cannot resolve " + host + ": " + std::string(gai_strerror(gai)));
    return platform::UniqueFd();
  }
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    platform::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = ErrnoText(errno);
      continue;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    // The socket is non-blocking only for the connect, so that WaitFor can bound it by timeout_ms.
    fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const int ready = WaitFor(fd.get(), POLLOUT, timeout_ms);
      // A time-out ends the whole call at once; the remaining addresses are not tried.
      if (ready == 0) {
        freeaddrinfo(found);
        Fail(error, ClientStatus::kTimeout, "connecting to " + where + " timed out");
        return platform::UniqueFd();
      }
      int soerr = 0;
      socklen_t slen = sizeof(soerr);
      // After POLLOUT the connect's outcome is in SO_ERROR; it is copied into errno so that the
      // check below reports it like a direct failure.
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &slen);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = ErrnoText(errno);
      // UniqueFd closes this socket as the loop moves on; `last` keeps the latest error text for
      // the final message.
      continue;
    }
    // Restores the original flags, leaving a blocking socket; Read and WriteAll still bound their
    // waits with poll.
    fcntl(fd.get(), F_SETFL, flags);
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    freeaddrinfo(found);
    return fd;
  }
  freeaddrinfo(found);
  Fail(error, ClientStatus::kConnectFailed, "cannot connect to " + where + ": " + last);
  return platform::UniqueFd();
}

bool LocalEndpoint(int fd, std::string* address, std::string* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text)) == nullptr) return false;
  *address = text;
  *port = std::to_string(ntohs(sa.sin_port));
  return true;
}

std::string ErrnoText(int err) {
  char buf[256] = {};
  // The GNU form of strerror_r returns a pointer to the text, which may be a static string rather
  // than buf.
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

}  // namespace veld::client
