// Sending the first bytes of a FzxyBuf on a TCP socket in pieces of at most 2 MiB, the
// one send loop of the client link and the fast-FTP link. Runs on the thread that owns
// the buffer and the socket.
#pragma once

#include <cstdint>
#include <functional>

namespace veld {

class FzxyBuf;

// Sends bytes [0, total) of `buffer` on `fd`. When the socket would block, waits up to
// 10 ms for it to become writable and tries again, as long as `stop` (may be empty)
// returns false. Returns 1 when every byte is sent; 0 on a send error (*error = errno),
// a buffer that cannot be read (*error = 0) or a stop request (*error = ECANCELED).
// REQUIRES: 0 <= total <= buffer.GetSize().
int SendFzxyBytes(int fd, FzxyBuf& buffer, int64_t total, const std::function<bool()>& stop,
                  int* error);

}  // namespace veld
