#include "wire/frame_send.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "wire/fzxy_buf.h"

namespace veld {
namespace {

constexpr int kWouldBlockWaitMs = 10;

}  // namespace

int SendFzxyBytes(int fd, FzxyBuf& buffer, int64_t total, const std::function<bool()>& stop,
                  int* error) {
  *error = 0;
  const uint8_t* memory = buffer.GetData();
  std::unique_ptr<uint8_t[]> scratch;
  if (memory == nullptr && total > 0) {
    scratch.reset(new (std::nothrow) uint8_t[static_cast<size_t>(std::min(total, kFzxyPiece))]);
    if (!scratch) {
      *error = ENOMEM;
      return 0;
    }
  }
  int64_t sent = 0;
  while (sent < total) {
    const int64_t piece = std::min(total - sent, kFzxyPiece);
    const uint8_t* bytes = memory != nullptr ? memory + sent : scratch.get();
    if (memory == nullptr && buffer.FzxyToMemcpy(scratch.get(), sent, piece) != piece) return 0;
    int64_t piece_sent = 0;
    while (piece_sent < piece) {
      ssize_t n =
          send(fd, bytes + piece_sent, static_cast<size_t>(piece - piece_sent), MSG_NOSIGNAL);
      if (n >= 0) {
        piece_sent += n;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *error = errno;
        return 0;
      }
      if (stop && stop()) {
        *error = ECANCELED;
        return 0;
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, kWouldBlockWaitMs);
    }
    sent += piece;
  }
  return 1;
}

}  // namespace veld
