/*
 * Builds the server TLS context and byte links over a non-blocking socket. TryRead and TryWrite
 * each make one attempt and record in want_write_ which direction to wait for. ReadExact and
 * WriteAll loop over them, waiting in 200 ms polls and checking the stop flag between attempts.
 * TlsLink wraps an SSL object that Accept creates and Reset replaces. It maps OpenSSL results onto
 * the same count, 0, -1 convention as TcpLink.
 */
#include "kestra-sim/sim_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "qelt/cert_file.h"
#include "qelt/errors.h"

namespace veld::sim {
namespace {

constexpr int kPollSliceMs = 200;

// PEM is tried first, then DER. The PEM failure is cleared so the error text reported later shows
// only why the DER attempt failed.
bool LoadCertificate(SSL_CTX* ctx, const std::string& path) {
  if (SSL_CTX_use_certificate_file(ctx, path.c_str(), SSL_FILETYPE_PEM) == 1) return true;
  ERR_clear_error();
  return SSL_CTX_use_certificate_file(ctx, path.c_str(), SSL_FILETYPE_ASN1) == 1;
}

bool LoadKey(SSL_CTX* ctx, const std::string& path) {
  if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) == 1) return true;
  ERR_clear_error();
  return SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_ASN1) == 1;
}

}  // namespace

qelt::SslCtxPtr NewServerContext(const std::string& certificate, const std::string& key,
                                 const std::string& ca, std::string* error) {
  qelt::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = "SSL_CTX_new failed: " + qelt::DrainOpensslErrors();
    return nullptr;
  }
  // The security level and cipher string govern TLS 1.2 suites; TLS 1.3 suites are set separately
  // in OpenSSL and are not set here.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_security_level(ctx.get(), 1);
  if (SSL_CTX_set_cipher_list(ctx.get(), "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH") != 1) {
    *error = "cipher list refused: " + qelt::DrainOpensslErrors();
    return nullptr;
  }
  // The session cache, tickets and the TLS 1.3 ticket count are all turned off, so no session can
  // be resumed.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (!LoadCertificate(ctx.get(), certificate)) {
    *error =
        "cannot load the server certificate " + certificate + ": " + qelt::DrainOpensslErrors();
    return nullptr;
  }
  // SSL_CTX_check_private_key makes sure the key matches the loaded certificate.
  if (!LoadKey(ctx.get(), key) || SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "cannot load the server key " + key + ": " + qelt::DrainOpensslErrors();
    return nullptr;
  }
  std::vector<qelt::X509Ptr> roots;
  if (!qelt::LoadCertificateBundle(ca, &roots)) {
    *error = "cannot load the CA certificate " + ca + ": " + qelt::DrainOpensslErrors();
    return nullptr;
  }
  // Each root goes both into the verify store and into the CA list the server names when it asks
  // for a client certificate.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (auto& root : roots) {
    X509_STORE_add_cert(store, root.get());
    SSL_CTX_add_client_CA(ctx.get(), root.get());
  }
  // With no callback, OpenSSL's own verification decides. FAIL_IF_NO_PEER_CERT makes a client
  // without a certificate fail the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

// Returns true when the socket is ready. Callers ignore a false (time-out or poll error) and try
// again after rechecking stop.
bool Link::WaitFor(bool write, int timeout_ms) {
  pollfd p{fd_.get(), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, timeout_ms) > 0;
}

int Link::WaitReadable(int wake_fd, int timeout_ms) {
  pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // With no wake_fd only the socket is polled, and EINTR counts as a time-out. Socket events,
  // hang-up and error included, take precedence over the wake fd and are reported as 1, so the
  // next read sees them.
  const int n = poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  if (p[0].revents != 0) return 1;
  return 2;
}

bool Link::ReadExact(void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    if (stop_.load()) return false;
    const int n = TryRead(out + got, len - got);
    if (n < 0) return false;
    if (n == 0) {
      // Waits in the direction the last TryRead asked for, because a TLS read can need the socket
      // to be writable.
      WaitFor(want_write_, kPollSliceMs);
      continue;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool Link::WriteAll(const void* buf, size_t len) {
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t sent = 0;
  while (sent < len) {
    if (stop_.load()) return false;
    const int n = TryWrite(in + sent, len - sent);
    if (n < 0) return false;
    if (n == 0) {
      WaitFor(want_write_, kPollSliceMs);
      continue;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

TcpLink::TcpLink(platform::UniqueFd fd, const std::atomic<bool>& stop) : Link(std::move(fd), stop) {
  platform::SetNonBlocking(fd_.get(), true);
}

int TcpLink::TryRead(void* buf, size_t len) {
  want_write_ = false;
  const ssize_t n = recv(fd_.get(), buf, len, 0);
  if (n > 0) return static_cast<int>(n);
  // recv returning 0 means the peer closed; that is mapped to -1 like any other error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

int TcpLink::TryWrite(const void* buf, size_t len) {
  want_write_ = true;
  // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE, so the write fails with -1
  // instead.
  const ssize_t n = send(fd_.get(), buf, len, MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

TlsLink::TlsLink(platform::UniqueFd fd, SSL_CTX* ctx, const std::atomic<bool>& stop)
    : Link(std::move(fd), stop), ctx_(ctx) {
  platform::SetNonBlocking(fd_.get(), true);
}

bool TlsLink::Accept(int timeout_ms, std::string* error) {
  // Creates a fresh SSL object from ctx_ on every call, which Reset relies on.
  ssl_.reset(SSL_new(ctx_));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
    *error = "SSL_new failed: " + qelt::DrainOpensslErrors();
    return false;
  }
  // The deadline and stop are checked only after a want-read or want-write. The socket is then
  // polled in the wanted direction for up to 200 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Clearing the error queue before each call lets SSL_get_error and DrainOpensslErrors see only
    // this attempt's errors.
    ERR_clear_error();
    const int rc = SSL_accept(ssl_.get());
    if (rc == 1) return true;
    const int code = SSL_get_error(ssl_.get(), rc);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      const std::string why = qelt::DrainOpensslErrors();
      *error = "handshake failed (" + std::to_string(code) +
               "): " + (why.empty() ? std::string("connection closed") : why);
      return false;
    }
    if (stop_.load() || std::chrono::steady_clock::now() > deadline) {
      *error = "handshake timed out";
      return false;
    }
    WaitFor(code == SSL_ERROR_WANT_WRITE, kPollSliceMs);
  }
}

bool TlsLink::Reset(int timeout_ms, std::string* error) {
  // SSL_free without SSL_shutdown: no close_notify goes out, the TCP connection stays.
  ssl_.reset();
  // Any bytes still buffered in the old SSL object are dropped with it.
  return Accept(timeout_ms, error);
}

X509* TlsLink::peer_certificate() const {
  return ssl_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
}

// SSL_pending counts decrypted bytes already inside the SSL object, which a poll on the socket
// would not show.
bool TlsLink::Pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

// Shared by reads and writes. Both want codes mean retry, and SSL_ERROR_SYSCALL counts as retry
// only with an empty error queue and EAGAIN or EINTR. Anything else, a clean close_notify
// included, returns -1 after clearing the queue.
int TlsLink::Classify(int result) {
  want_write_ = false;
  const int code = SSL_get_error(ssl_.get(), result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return 0;
    case SSL_ERROR_WANT_WRITE:
      want_write_ = true;
      return 0;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0 && (errno == EAGAIN || errno == EINTR)) return 0;
      [[fallthrough]];
    default:
      ERR_clear_error();
      return -1;
  }
}

int TlsLink::TryRead(void* buf, size_t len) {
  if (!ssl_) return -1;
  ERR_clear_error();
  // The length is capped at 1 << 30 so the int cast cannot overflow. A short count is fine because
  // callers loop.
  const int n = SSL_read(ssl_.get(), buf, static_cast<int>(len > 1 << 30 ? 1 << 30 : len));
  if (n > 0) return n;
  return Classify(n);
}

int TlsLink::TryWrite(const void* buf, size_t len) {
  if (!ssl_) return -1;
  ERR_clear_error();
  const int n = SSL_write(ssl_.get(), buf, static_cast<int>(len > 1 << 30 ? 1 << 30 : len));
  if (n > 0) return n;
  return Classify(n);
}

}  // namespace veld::sim
