// The byte pipe under the frames: an abstract transport (so tests and fuzz targets can
// feed bytes from memory) and its TCP implementation with time-outs. A transport belongs
// to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "veldclient/client_status.h"

namespace veld::client {

inline constexpr int64_t kIoClosed = 0;    // the peer closed the connection
inline constexpr int64_t kIoError = -1;    // a socket call failed (errno set)
inline constexpr int64_t kIoTimeout = -2;  // nothing moved within the time-out

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads up to `len` (> 0) bytes, waiting at most `timeout_ms` (< 0: no limit) for the
  // first. Returns the count, or kIoClosed, kIoError or kIoTimeout.
  virtual int64_t Read(void* buf, size_t len, int timeout_ms) = 0;
  // Writes all `len` bytes, waiting at most `timeout_ms` for each stall. Returns `len`, or
  // kIoError or kIoTimeout (some bytes may have gone out).
  virtual int64_t WriteAll(const void* buf, size_t len, int timeout_ms) = 0;
};

// A connected TCP socket. Owns the descriptor.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int64_t Read(void* buf, size_t len, int timeout_ms) override;
  int64_t WriteAll(const void* buf, size_t len, int timeout_ms) override;
  int fd() const { return fd_.get(); }
  // Ends sending (shutdown SHUT_WR) so the peer sees the end of the stream.
  void ShutdownWrite();

 private:
  platform::UniqueFd fd_;
};

// Connects to `host` (name or address) at `port` within `timeout_ms`. Returns the
// connected socket, or an invalid one with `error` filled (kConnectFailed or kTimeout).
platform::UniqueFd ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                              ClientError* error);

// The local IPv4 address and port of a connected socket, as the peer sees them on a
// direct connection. Returns false when they cannot be read.
bool LocalEndpoint(int fd, std::string* address, std::string* port);

// A readable text for errno `err` ("Connection reset by peer").
std::string ErrnoText(int err);

}  // namespace veld::client
