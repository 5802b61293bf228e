// The two ends of a business-hall relay as the relay loop uses them: the workstation's
// plain socket and the TLS link to the business-hall server, both non-blocking. Results
// follow one scheme: a count > 0; 0 for nothing now; -1 when the peer closed (or aborted
// or reset the connection); another negative value is minus the error number (errno, or
// the crypto library's error code); -2 and -3 are bad arguments.
// Thread: the relay connection's own thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>

namespace veld {

struct Gateway;

// HttpSockRecv: one recv of up to `size` bytes. -3 for a bad socket, buffer or size.
int HttpSockRecv(int socket, void* buffer, int size);

// HttpSockSendAll: sends all `length` bytes, retrying once the socket takes more (after
// 5 ms at most) while it would block or the call was interrupted. Returns length; -1, minus errno,
// or -2 for bad arguments. When `give_up` is given and becomes true while waiting, returns
// -ECANCELED.
int HttpSockSendAll(int socket, const void* buffer, int length,
                    const std::atomic<bool>* give_up = nullptr);

// HttpSslRead: one SSL_read of up to `size` bytes; a count > 0 sets tLastActive. -3 for
// a missing SSL object or buffer or a size below 1.
int HttpSslRead(Gateway& g, SSL* ssl, void* buffer, int size);

// HttpSslWriteAll: writes all `length` bytes, each piece setting tLastActive, retrying
// once the socket is ready (after 100 ms at most) while the link wants to read or write. Returns
// length; -1 when the server closed, minus an error, -2 for bad arguments, -ECANCELED when
// `give_up` becomes true while waiting.
int HttpSslWriteAll(Gateway& g, SSL* ssl, const void* buffer, int length,
                    const std::atomic<bool>* give_up = nullptr);

}  // namespace veld
