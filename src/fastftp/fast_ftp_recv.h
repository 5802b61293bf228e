// Reading server frames on the plain fast-FTP link: the 9-byte server prefix and its
// payload from a non-blocking socket, each wait for data bounded by 10 seconds, the frame
// expanded once it is whole. Session thread only: the socket and buffer are the caller's.
#pragma once

#include <cstdint>

#include "wire/message_records.h"

namespace veld {

class FzxyBuf;
struct Gateway;

// How long one wait for data on the fast-FTP link may last.
inline constexpr int kFastFtpRecvWaitMs = 10000;

// FastFtpRecv: stamps g.tLastActive and receives `length` bytes into `buffer`, waiting
// for readability (at most kFastFtpRecvWaitMs each time) while the socket has nothing.
// Returns the count received: `length`, or fewer when the peer closed (errno untouched)
// or a receive failed (errno set). Returns -1 when `socket` is missing or nothing
// became readable in time (the bytes already received are then lost with the frame).
int64_t FastFtpRecv(Gateway& g, int socket, void* buffer, int64_t length, int flags);

// FastFtpRecvFrame: reads one whole server frame from `socket` into `in` (prefix and
// payload; the payload in pieces of at most 2 MiB) and expands it (TransFromKestra).
// A prefix announcing more than g.GateConfig.MaxFrameSize fails before anything is
// allocated. Returns 1 with the expanded frame in `in` and its prefix in *plain_head; 0
// when the session must end (logged).
int FastFtpRecvFrame(Gateway& g, int socket, FzxyBuf& in, SslHead* plain_head);

}  // namespace veld
