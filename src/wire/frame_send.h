// Sending frames on a TCP socket: the first bytes of a FzxyBuf in pieces of at most
// 2 MiB, or a plain client frame encrypted a group of chunks at a time; the one send loop
// of the client link and the fast-FTP link. Runs on the thread that owns the buffer and
// the socket.
#pragma once

#include <cstdint>
#include <functional>

namespace veld {

class FzxyBuf;
struct TxbCipherState;

// Sends `count` bytes on `fd`, waiting for the socket as SendFzxyBytes does. Returns 1,
// or 0 with *error set (errno of the send, or ECANCELED on a stop request).
int SendAllBytes(int fd, const uint8_t* bytes, int64_t count, const std::function<bool()>& stop,
                 int* error);

// Sends bytes [0, total) of `buffer` on `fd`. When the socket would block, waits up to
// 10 ms for it to become writable and tries again, as long as `stop` (may be empty)
// returns false. Returns 1 when every byte is sent; 0 on a send error (*error = errno),
// a buffer that cannot be read (*error = 0) or a stop request (*error = ECANCELED).
// REQUIRES: 0 <= total <= buffer.GetSize().
int SendFzxyBytes(int fd, FzxyBuf& buffer, int64_t total, const std::function<bool()>& stop,
                  int* error);

// SendTxbFrame: encrypts the plain client frame in `buffer` (PkgSize the plain length)
// with the session key, a group of chunks at a time, and sends each group as soon as it
// is encrypted, the prefix with the first: the bytes EncryptTxb and SendFzxyBytes would
// send, without holding the encrypted frame whole, so the client can decrypt the first
// chunks while later ones are encrypted. The buffer is left as it was. Returns 1, or 0
// with *error set: as SendAllBytes, EINVAL when the frame's sizes do not hold or the
// encryption fails (logged), ENOMEM without a work area, 0 when the buffer cannot be read.
int SendTxbFrame(int fd, FzxyBuf& buffer, const uint8_t (&key)[16], TxbCipherState& state,
                 const std::function<bool()>& stop, int* error);

}  // namespace veld
