/*
 * Pushes bytes to a socket until all are written, retrying interrupted sends and waiting briefly
 * when the socket is full. SendFzxyBytes feeds it a buffer piece by piece, reading file-backed
 * content through one scratch area. SendTxbFrame encrypts a client frame group by group and hands
 * each group to it. The stop callback is consulted only when the socket would block.
 */
#include "wire/frame_send.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "base/gate_log.h"
#include "qelt/symmetric.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"
#include "wire/txb_cipher.h"

namespace veld {
namespace {

constexpr int kWouldBlockWaitMs = 10;
constexpr int64_t kHead = kTxbLen;
// Eight chunks a group: 128 KiB of plain bytes encrypted and sent at a time.
constexpr int64_t kPlainGroup = 8 * int64_t{qelt::kLinkPlainChunk};
constexpr int64_t kCipherGroup = 8 * int64_t{qelt::kLinkCipherChunk};

}  // namespace

int SendAllBytes(int fd, const uint8_t* bytes, int64_t count, const std::function<bool()>& stop,
                 int* error) {
  int64_t sent = 0;
  while (sent < count) {
    // MSG_NOSIGNAL makes a send on a closed peer return an error instead of raising SIGPIPE, which
    // would end the process.
    ssize_t n = send(fd, bytes + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL);
    if (n >= 0) {
      sent += n;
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
    // The poll result is not checked: after at most 10 ms the loop simply tries send again.
    poll(&p, 1, kWouldBlockWaitMs);
  }
  return 1;
}

int SendFzxyBytes(int fd, FzxyBuf& buffer, int64_t total, const std::function<bool()>& stop,
                  int* error) {
  *error = 0;
  const uint8_t* memory = buffer.GetData();
  std::unique_ptr<uint8_t[]> scratch;
  // In-memory content is sent straight from its bytes. Only file-backed content needs scratch,
  // sized to one piece, or to the whole content when that is smaller.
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
    // A short read returns 0 with *error still 0, which is how callers tell it apart from a send
    // failure.
    if (memory == nullptr && buffer.FzxyToMemcpy(scratch.get(), sent, piece) != piece) return 0;
    if (SendAllBytes(fd, bytes, piece, stop, error) != 1) return 0;
    sent += piece;
  }
  return 1;
}

int SendTxbFrame(int fd, FzxyBuf& buffer, const uint8_t (&key)[16], TxbCipherState& state,
                 const std::function<bool()>& stop, int* error) {
  *error = 0;
  GateLogger& log = buffer.log();
  TxbHead head{};
  uint32_t plain = 0;
  uint64_t cipher = 0;
  if (!PrepareTxbEncrypt(buffer, key, state, &head, &plain, &cipher)) {
    *error = EINVAL;
    return 0;
  }
  const uint8_t* source = buffer.GetData();
  uint8_t* in = source == nullptr ? state.in.Get(std::min<int64_t>(plain, kPlainGroup)) : nullptr;
  uint8_t* out = state.out.Get(kHead + std::min<int64_t>(cipher, kCipherGroup));
  if ((source == nullptr && in == nullptr) || out == nullptr) {
    *error = ENOMEM;
    return 0;
  }
  TxbHead sent_head = head;
  // The prefix that goes out announces the encrypted length in PkgSize and the plain length in
  // OrgSize.
  sent_head.PkgSize = ToField32(static_cast<uint32_t>(cipher));
  sent_head.OrgSize = ToField32(plain);
  if (EncodeRecord(sent_head, kTxbHeadOut, out, kTxbLen) != 1) {
    *error = EINVAL;
    return 0;
  }
  int64_t at = kHead;  // the prefix goes out with the first group
  int64_t done = 0;
  // A do-while, so a frame with no plain payload still goes through one encryption and one send
  // carrying the prefix. Example: 300 KiB of plain data goes out as groups of 128, 128 and 44 KiB,
  // the first behind the 17-byte prefix.
  do {
    const int64_t piece = std::min<int64_t>(plain - done, kPlainGroup);
    const uint8_t* from = source != nullptr ? source + kHead + done : in;
    if (source == nullptr && buffer.FzxyToMemcpy(in, kHead + done, piece) != piece) return 0;
    const uint64_t expected = TxbCipherLength(static_cast<uint32_t>(piece));
    uint32_t out_len = static_cast<uint32_t>(std::min<uint64_t>(kCipherGroup, cipher));
    const int rc = state.cipher.Encrypt(from, static_cast<uint32_t>(piece), out + at, &out_len);
    if (rc != qelt::kQeltOk || out_len != expected) {
      GateLog(log, "EncryptTxb: QELT_Encrypt return %d,len=%u,want %llu\r\n", rc, out_len,
              static_cast<unsigned long long>(expected));
      *error = EINVAL;
      return 0;
    }
    if (SendAllBytes(fd, out, at + out_len, stop, error) != 1) return 0;
    at = 0;
    done += piece;
  } while (done < plain);
  return 1;
}

}  // namespace veld
