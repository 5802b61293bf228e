#include "hall/http_io.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "session/gateway.h"

namespace veld {
namespace {

constexpr int kSendRetryMs = 5;
constexpr int kSslRetryMs = 100;

// What an SSL call's failure means for the relay: retry (0), the peer closed (-1), or
// minus an error. `result` is the call's return value, `error` SSL_get_error's code.
enum class SslOutcome { kNothing, kClosed, kError };

// A crypto library error code as a negative result that cannot be taken for -1..-3.
int MinusCode(unsigned long code) {
  unsigned long value = code & static_cast<unsigned long>(INT_MAX);
  if (value < 4) value += 4;
  return -static_cast<int>(value);
}

// Waits up to `ms` for `fd` to become ready for `events`: a retry goes ahead as soon as
// it can instead of sleeping the whole pause.
void WaitReady(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  poll(&p, 1, ms);
}

bool SocketClosed(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == EPIPE;
}

bool SocketBusy(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Classifies a failed SSL_read or SSL_write. On kError, *result_code is the negative result.
SslOutcome Classify(SSL* ssl, int result, int* result_code) {
  const int saved_errno = errno;
  const int error = SSL_get_error(ssl, result);
  switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return SslOutcome::kNothing;
    case SSL_ERROR_ZERO_RETURN:
      return SslOutcome::kClosed;
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long code = ERR_get_error(); code != 0) {
        *result_code = MinusCode(code);
        return SslOutcome::kError;
      }
      if (result == 0 || SocketClosed(saved_errno)) return SslOutcome::kClosed;
      if (SocketBusy(saved_errno)) return SslOutcome::kNothing;
      *result_code = saved_errno > 3 ? -saved_errno : -EIO;
      return SslOutcome::kError;
    }
    default:
      *result_code = -error;
      return SslOutcome::kError;
  }
}

}  // namespace

int HttpSockRecv(int socket, void* buffer, int size) {
  if (socket < 0 || buffer == nullptr || size <= 0) return -3;
  const ssize_t n = recv(socket, buffer, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return -1;
  if (SocketClosed(errno)) return -1;
  if (SocketBusy(errno)) return 0;
  return errno > 3 ? -errno : -EIO;
}

int HttpSockSendAll(int socket, const void* buffer, int length, const std::atomic<bool>* give_up) {
  if (socket < 0 || buffer == nullptr || length <= 0) return -2;
  const auto* bytes = static_cast<const char*>(buffer);
  int sent = 0;
  while (sent < length) {
    const ssize_t n = send(socket, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && SocketBusy(errno)) {
      if (give_up != nullptr && *give_up) return -ECANCELED;
      WaitReady(socket, POLLOUT, kSendRetryMs);
      continue;
    }
    if (n == 0 || SocketClosed(errno)) return -1;
    return errno > 3 ? -errno : -EIO;
  }
  return length;
}

int HttpSslRead(Gateway& g, SSL* ssl, void* buffer, int size) {
  if (ssl == nullptr || buffer == nullptr || size <= 0) return -3;
  ERR_clear_error();
  const int n = SSL_read(ssl, buffer, size);
  if (n > 0) {
    g.tLastActive = g.clock.Now();
    return n;
  }
  int code = 0;
  switch (Classify(ssl, n, &code)) {
    case SslOutcome::kNothing:
      return 0;
    case SslOutcome::kClosed:
      return -1;
    case SslOutcome::kError:
      break;
  }
  return code;
}

int HttpSslWriteAll(Gateway& g, SSL* ssl, const void* buffer, int length,
                    const std::atomic<bool>* give_up) {
  if (ssl == nullptr || buffer == nullptr || length <= 0) return -2;
  const auto* bytes = static_cast<const char*>(buffer);
  int written = 0;
  while (written < length) {
    ERR_clear_error();
    const int n = SSL_write(ssl, bytes + written, length - written);
    if (n > 0) {
      g.tLastActive = g.clock.Now();
      written += n;
      continue;
    }
    int code = 0;
    switch (Classify(ssl, n, &code)) {
      case SslOutcome::kNothing:
        if (give_up != nullptr && *give_up) return -ECANCELED;
        WaitReady(SSL_get_fd(ssl), SSL_want_read(ssl) ? POLLIN : POLLOUT, kSslRetryMs);
        continue;
      case SslOutcome::kClosed:
        return -1;
      case SslOutcome::kError:
        return code;
    }
  }
  return length;
}

}  // namespace veld
