/*
 * Receives one frame on a file-transfer socket. ReadPrefix takes the fixed-size head, and
 * FastFtpRecvFrame decodes it and checks both sizes against MaxFrameSize. It then sizes the
 * FzxyBuf to prefix plus payload and copies the prefix in. ReadPayload fills the rest, and
 * TransFromKestra expands it into plain_head. Every read goes through FastFtpRecv, which polls
 * before each recv, and any failure returns 0.
 */
#include "fastftp/fast_ftp_recv.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "session/gateway.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

constexpr int64_t kPrefix = kSslHeadLen;
// Receives that came back empty while the socket would block, before the read gives up.
constexpr int kPrefixBlockedLimit = 100;
constexpr int kPayloadBlockedLimit = 10000;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Reads the 9 prefix bytes. False when the session must end (logged).
bool ReadPrefix(Gateway& g, int socket, uint8_t* prefix) {
  int64_t have = 0;
  int blocked = 0;
  while (have < kPrefix) {
    // Cleared so that the errno read after a zero return reflects this call rather than an older
    // failure.
    errno = 0;
    const int64_t n = FastFtpRecv(g, socket, prefix + have, kPrefix - have, 0);
    const int error = errno;
    if (n < 0) {
      GateLog(g.log, "communication:faster ftp sock recv ret=-1:err=%d\r\n", error);
      return false;
    }
    if (n == 0) {
      if (!WouldBlock(error)) {
        GateLog(g.log, "faster ftp socket recv ret=0 err!=WOULDBLOCK!\r\n");
        return false;
      }
      // FastFtpRecv waits for readability itself, so a retry needs no pause.
      GateLog(g.log, "faster ftp  socket recv ret=0 err=WOULDBLOCK!\r\n");
      // blocked counts zero returns over the whole prefix read, and progress in between does not
      // reset it.
      if (++blocked >= kPrefixBlockedLimit) {
        GateLog(g.log, "i=100 return!\r\n");
        return false;
      }
      continue;
    }
    have += n;
  }
  return true;
}

// Reads `payload` bytes into `in` after the prefix, in pieces of at most 2 MiB: straight
// into a memory-mode buffer, through a work area into a file-mode one. False when the
// session must end (logged).
bool ReadPayload(Gateway& g, int socket, FzxyBuf& in, int64_t payload) {
  std::unique_ptr<uint8_t[]> work;
  if (!in.in_memory() && payload > 0) {
    // One work area of at most kFzxyPiece bytes is reused for every piece. A memory-mode buffer
    // needs none because SetSize already made room for prefix plus payload.
    work.reset(new (std::nothrow) uint8_t[static_cast<size_t>(std::min(payload, kFzxyPiece))]);
    if (!work) {
      GateLog(g.log, "malloc mem error \r\n");
      return false;
    }
  }
  int64_t received = 0;
  int blocked = 0;
  while (received < payload) {
    const int64_t piece = std::min(payload - received, kFzxyPiece);
    // Payload bytes go after the prefix, so each piece lands at offset kPrefix + received in
    // either mode.
    uint8_t* into = work ? work.get() : in.GetData() + kPrefix + received;
    errno = 0;
    const int64_t n = FastFtpRecv(g, socket, into, piece, 0);
    const int error = errno;
    if (n < 0) {
      GateLog(g.log, "communication:faster ftp sock recv ret=-1:err=%d\r\n", error);
      return false;
    }
    if (n == 0) {
      if (!WouldBlock(error)) {
        GateLog(g.log, "faster ftp socket recv ret=0 err=%d!\r\n", error);
        return false;
      }
      GateLog(g.log, "faster ftp socket recv ret=0 err=WOULDBLOCK!\r\n");
      if (++blocked >= kPayloadBlockedLimit) {
        GateLog(g.log, "faster ftp conncet block!\r\n");
        return false;
      }
      continue;
    }
    // A short copy into the file-mode buffer ends the read without a log line.
    if (work && in.MemcpyToFzxy(kPrefix + received, work.get(), n) != n) return false;
    received += n;
  }
  return true;
}

}  // namespace

int64_t FastFtpRecv(Gateway& g, int socket, void* buffer, int64_t length, int flags) {
  // Stamped on every call, even for a negative socket.
  g.tLastActive = g.clock.Now();
  if (socket < 0) return -1;
  auto* into = static_cast<uint8_t*>(buffer);
  int64_t got = 0;
  while (got < length) {
    pollfd wait{socket, POLLIN, 0};
    const int ready = poll(&wait, 1, kFastFtpRecvWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR, or no data within kFastFtpRecvWaitMs, returns -1.
    if (ready <= 0) return -1;
    const ssize_t n = recv(socket, into + got, static_cast<size_t>(length - got), flags);
    if (n > 0) {
      got += n;
      continue;
    }
    // Readable but nothing there after all: wait again.
    if (n < 0 && (WouldBlock(errno) || errno == EINTR)) continue;
    // recv returned 0 or failed with another error. The bytes read so far are returned, so a short
    // count, or 0, tells the caller the stream stopped.
    return got;
  }
  return got;
}

int FastFtpRecvFrame(Gateway& g, int socket, FzxyBuf& in, SslHead* plain_head) {
  uint8_t prefix[kSslHeadLen];
  if (!ReadPrefix(g, socket, prefix)) return 0;
  SslHead head{};
  if (DecodeRecord(prefix, sizeof prefix, kSslHeadIn, &head) != 1) return 0;
  const uint32_t payload = WireSize32(head.PkgSize);
  const uint32_t plain = WireSize32(head.OrgSize);
  const uint32_t limit = g.GateConfig.MaxFrameSize;
  // Both sizes are checked before SetSize, so a head announcing more than MaxFrameSize never
  // causes an allocation.
  if (payload > limit || plain > limit) {
    GateLog(g.log, "communication:faster ftp PkgSize=%u OrgSize=%u > MaxFrameSize=%u\r\n", payload,
            plain, limit);
    return 0;
  }
  // Widened to 64 bits before the prefix is added, so a payload near the 32-bit maximum cannot
  // wrap. A payload of 1000 gives 1000 + kPrefix bytes.
  const int64_t total = int64_t{payload} + kPrefix;
  if (in.SetSize(total) != total || in.MemcpyToFzxy(0, prefix, kPrefix) != kPrefix) return 0;
  if (!ReadPayload(g, socket, in, payload)) return 0;
  if (TransFromKestra(in, limit, head, plain_head) != 1) {
    GateLog(g.log, "communication:faster ftp recv error,frame not expanded\r\n");
    return 0;
  }
  return 1;
}

}  // namespace veld
