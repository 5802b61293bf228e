// Byte links of the simulator: server-side TLS (client certificate required) and plain
// TCP, over a non-blocking socket whose every wait polls the stop flag, so a stalled peer
// never holds up a stop. A link owns its socket and SSL object and is used by its
// connection thread only (other threads hand frames over through the connection's queue).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "qelt/ossl_ptr.h"

namespace veld::sim {

// Server TLS context: TLS 1.2 and 1.3, security level 1, the 1.2 cipher list of the
// system, `certificate` and `key` (PEM or DER) presented, client certificates required
// and verified against `ca` (PEM bundle or DER). No session resumption, so every
// handshake (also after an SSL reset) is a full one with the client certificate.
// Returns the context, or null with the reason in *error.
qelt::SslCtxPtr NewServerContext(const std::string& certificate, const std::string& key,
                                 const std::string& ca, std::string* error);

class Link {
 public:
  virtual ~Link() = default;
  // Reads what is there, up to `len` bytes, without waiting. Returns the count (> 0),
  // 0 when nothing is there yet, -1 when the peer closed or the link failed.
  virtual int TryRead(void* buf, size_t len) = 0;
  // True when bytes are already buffered inside the link (no need to poll the socket).
  virtual bool Pending() const { return false; }
  int fd() const { return fd_.get(); }

  // Reads exactly `len` bytes, waiting as long as needed. Returns true, or false when
  // the peer closed, the link failed or stop was requested.
  bool ReadExact(void* buf, size_t len);
  // Writes all `len` bytes. Returns true, or false on failure or stop.
  bool WriteAll(const void* buf, size_t len);
  // Waits up to `timeout_ms` for the socket (or `wake_fd` when >= 0) to be readable.
  // Returns 1 socket readable, 2 wake_fd readable, 0 time-out, -1 error.
  int WaitReadable(int wake_fd, int timeout_ms);

 protected:
  Link(platform::UniqueFd fd, const std::atomic<bool>& stop) : fd_(std::move(fd)), stop_(stop) {}
  // One write attempt: count (> 0), 0 would block, -1 failure.
  virtual int TryWrite(const void* buf, size_t len) = 0;
  bool WaitFor(bool write, int timeout_ms);

  platform::UniqueFd fd_;
  const std::atomic<bool>& stop_;
  // After a 0 from TryRead/TryWrite: true when the link waits for the socket to become
  // writable rather than readable.
  bool want_write_ = false;
};

class TcpLink final : public Link {
 public:
  // Takes the connected socket `fd` (made non-blocking here).
  TcpLink(platform::UniqueFd fd, const std::atomic<bool>& stop);
  int TryRead(void* buf, size_t len) override;

 private:
  int TryWrite(const void* buf, size_t len) override;
};

class TlsLink final : public Link {
 public:
  TlsLink(platform::UniqueFd fd, SSL_CTX* ctx, const std::atomic<bool>& stop);
  // Runs the server handshake (at most `timeout_ms`). Returns true, or false with the
  // reason in *error (no client certificate, a certificate not from the CA, ...).
  bool Accept(int timeout_ms, std::string* error);
  // SSL reset: drops the TLS session without close_notify and runs a fresh handshake on
  // the same TCP connection. Same results as Accept.
  bool Reset(int timeout_ms, std::string* error);
  // The peer's certificate of the current session (owned by the link), or null.
  X509* peer_certificate() const;
  int TryRead(void* buf, size_t len) override;
  bool Pending() const override;

 private:
  int TryWrite(const void* buf, size_t len) override;
  int Classify(int result);

  SSL_CTX* ctx_;
  qelt::SslPtr ssl_;
};

}  // namespace veld::sim
