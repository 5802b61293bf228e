/*
 * Moves TXB frames between the client socket and a session's FzxyBuf buffers and converts their
 * payloads with the link cipher. Receiving can resume across calls. CollectPrefix gathers the
 * prefix into s.des_prefix and sizes DesInBuf from PkgSize. CollectPayload then fills DesInBuf,
 * and des_in_progress and des_received keep the position between readable events. A complete frame
 * is decrypted, stamped and handed on, while a frame to send is encrypted before SendFzxyBytes.
 * Both cipher routines work in groups of 128 link chunks, so scratch memory stays bounded, and
 * each builds a new buffer that replaces the old one only on success.
 */
#include "relay/client_framing.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/paths.h"
#include "qelt/symmetric.h"
#include "relay/frame_prefix.h"
#include "relay/frame_send.h"
#include "relay/fzxy_buf.h"
#include "service/gateway.h"
#include "service/log/gate_log.h"

namespace veld {
namespace {

constexpr int64_t kHead = kTxbLen;
constexpr uint32_t kChunksPerGroup = 128;  // 2 MiB of plain bytes per crypto call
// A group of 128 whole plain chunks encrypts to exactly 128 whole cipher chunks (128 × 16384 plain
// bytes to 128 × 16392 cipher bytes), so group boundaries line up on both sides.
constexpr int64_t kPlainGroup = int64_t{kChunksPerGroup} * qelt::kLinkPlainChunk;
constexpr int64_t kCipherGroup = int64_t{kChunksPerGroup} * qelt::kLinkCipherChunk;

std::unique_ptr<uint8_t[]> Scratch(int64_t bytes) {
  // A zero-byte request still gets a one-byte block, so an empty payload does not look like a
  // failed allocation; nothrow turns failure into null, which callers check.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow)
                                        uint8_t[static_cast<size_t>(std::max<int64_t>(bytes, 1))]);
}

enum class Recv { kGot, kWouldBlock, kEnd };

// One receive on the client socket; logs and reports the end of the session.
Recv ReceiveSome(Gateway& g, int fd, uint8_t* into, int64_t count, int64_t* got) {
  for (;;) {
    ssize_t n = recv(fd, into, static_cast<size_t>(count), 0);
    if (n > 0) {
      *got = n;
      return Recv::kGot;
    }
    // A zero return is an orderly close by the peer.
    if (n == 0) {
      GateLog(g.log, "communication:des recv ret=0!\r\n");
      return Recv::kEnd;
    }
    if (errno == EINTR) continue;
    // Nothing is lost on EAGAIN: the caller returns 0 and the next readable event resumes at the
    // same offset.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Recv::kWouldBlock;
    GateLog(g.log, "communication:des recv ret=-1:err=%d\r\n", errno);
    return Recv::kEnd;
  }
}

// Collects the prefix; on its last byte sizes DesInBuf for the frame. 1 when the frame
// is in progress, 0 to wait for more bytes, -1 to end the session.
int CollectPrefix(Gateway& g, SessionRecord& s) {
  // des_prefix_len survives between calls, so a prefix split over several segments is completed
  // piece by piece.
  while (s.des_prefix_len < kTxbLen) {
    int64_t got = 0;
    Recv r = ReceiveSome(g, s.client_socket, s.des_prefix + s.des_prefix_len,
                         static_cast<int64_t>(kTxbLen - s.des_prefix_len), &got);
    if (r == Recv::kWouldBlock) return 0;
    if (r == Recv::kEnd) return -1;
    s.des_prefix_len += static_cast<uint32_t>(got);
  }
  // Resetting here makes the next frame's prefix start at offset 0.
  s.des_prefix_len = 0;
  TxbHead head{};
  if (DecodeRecord(s.des_prefix, kTxbLen, kTxbHeadIn, &head) != 1) return -1;
  const uint32_t payload = WireSize32(head.PkgSize);
  // The size is checked before SetSize, so an oversized announcement never allocates anything.
  if (payload > g.GateConfig.MaxFrameSize) {
    GateLog(g.log, "communication:des recv PkgSize=%u > MaxFrameSize=%u\r\n", payload,
            g.GateConfig.MaxFrameSize);
    return -1;
  }
  FzxyBuf& in = *s.DesInBuf;
  if (in.SetSize(int64_t{payload} + kHead) < 0) return -1;
  // The prefix is copied into the buffer so DesInBuf holds the whole frame, prefix and payload, as
  // DecryptTxb expects.
  if (in.MemcpyToFzxy(0, s.des_prefix, kHead) != kHead) return -1;
  s.des_in_progress = 1;
  s.des_received = kHead;
  return 1;
}

// Collects the payload into DesInBuf. 1 when the frame is complete, 0 to wait, -1 to
// end the session.
int CollectPayload(Gateway& g, SessionRecord& s) {
  FzxyBuf& in = *s.DesInBuf;
  const int64_t total = in.GetSize();
  std::unique_ptr<uint8_t[]> scratch;
  while (s.des_received < total) {
    // Each receive is capped at kFzxyPiece, which is the size of the scratch area used in file
    // mode.
    const int64_t piece = std::min(total - s.des_received, kFzxyPiece);
    uint8_t* into = in.GetData();
    if (into != nullptr) {
      into += s.des_received;  // memory mode: straight into the block
    } else {
      if (!scratch) scratch = Scratch(kFzxyPiece);
      if (!scratch) {
        GateLog(g.log, "malloc mem error \r\n");
        return -1;
      }
      into = scratch.get();
    }
    int64_t got = 0;
    Recv r = ReceiveSome(g, s.client_socket, into, piece, &got);
    if (r == Recv::kWouldBlock) return 0;
    if (r == Recv::kEnd) return -1;
    // In file mode the received bytes are copied into the buffer at the same offset; a short copy
    // ends the session.
    if (in.GetData() == nullptr && in.MemcpyToFzxy(s.des_received, into, got) != got) return -1;
    s.des_received += got;
  }
  return 1;
}

}  // namespace

// Example: plain 32778 gives full 2 and rest 10, so 2 × 16392 + (10 / 8 + 1) × 8 = 32800.
uint64_t TxbCipherLength(uint32_t plain) {
  const uint64_t full = plain / qelt::kLinkPlainChunk;
  const uint32_t rest = plain % qelt::kLinkPlainChunk;
  uint64_t total = full * qelt::kLinkCipherChunk;
  // A zero-length payload still yields one 8-byte padding block.
  if (rest != 0 || plain == 0) total += (rest / qelt::kLinkBlock + 1) * qelt::kLinkBlock;
  return total;
}

int InitSessionBuffers(Gateway& g, SessionRecord& s) {
  const std::string dir = g.szGatePath + platform::gate_files::kTempDir;
  for (std::unique_ptr<FzxyBuf>* buffer : {&s.DesInBuf, &s.DesOutBuf, &s.SslInBuf, &s.SslOutBuf}) {
    *buffer = std::make_unique<FzxyBuf>(g.log);
    (*buffer)->Init(dir);
  }
  return 1;
}

int RecvFromClient(Gateway& g, SessionRecord& s, const ClientFrameHandler& handler) {
  if (!s.DesInBuf) return 0;
  if (!s.des_in_progress) {
    const int rc = CollectPrefix(g, s);
    // Maps the collector results: 0 (wait) continues the session as 1, and -1 ends it as 0.
    if (rc <= 0) return rc == 0 ? 1 : 0;
  }
  const int rc = CollectPayload(g, s);
  if (rc <= 0) return rc == 0 ? 1 : 0;
  s.des_in_progress = 0;
  s.des_received = 0;
  // Fast-FTP frames are passed on as received, without decryption.
  if (s.kind != kKindFastFtp) {
    if (DecryptTxb(*s.DesInBuf, s.session_key) != 1) {
      GateLog(g.log, "解密数据失败!\r\n");
      return 0;
    }
    // Other threads list this field under the session-table lock.
    char now[15];
    FormatTimestamp(g.clock, now);
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    memcpy(s.request_time, now, sizeof now);
  }
  return handler ? handler(g, s) : 1;
}

int SendToClient(Gateway& g, SessionRecord& s) {
  if (!s.DesOutBuf) return 0;
  FzxyBuf& out = *s.DesOutBuf;
  // The buffer is encrypted before the length check, so on any later failure DesOutBuf already
  // holds the cipher frame.
  if (s.kind != kKindFastFtp && EncryptTxb(out, s.session_key) != 1) return 0;
  TxbHead head{};
  if (!ReadTxbHead(out, &head)) return 0;
  // The frame length is re-read from the prefix after encryption, so it is the cipher length
  // (fast-FTP: the length as written).
  const int64_t total = int64_t{WireSize32(head.PkgSize)} + kHead;
  if (total > out.GetSize()) {
    GateLog(g.log, "SendToClient: PkgSize=%u exceeds the frame of %lld bytes\r\n",
            WireSize32(head.PkgSize), static_cast<long long>(out.GetSize()));
    return 0;
  }
  int error = 0;
  // A session the administrator ended (ssl_status 1) gives up a stalled send as well.
  auto stop = [&g, &s] {
    return g.bServiceStopping.load() != 0 || s.end_requested.load() ||
           s.ssl_status.load() == kSslWait;
  };
  if (SendFzxyBytes(s.client_socket, out, total, stop, &error) != 1) {
    // An allocation failure inside SendFzxyBytes is logged apart from socket errors.
    if (error == ENOMEM) {
      GateLog(g.log, "malloc mem error \r\n");
    } else {
      GateLog(g.log, "communication:des send ret=-1\r\n");
    }
    return 0;
  }
  return 1;
}

int EncryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]) {
  GateLogger& log = buffer.log();
  TxbHead head{};
  if (!ReadTxbHead(buffer, &head)) return 0;
  const uint32_t plain = WireSize32(head.PkgSize);
  const uint64_t cipher = TxbCipherLength(plain);
  // PkgSize is a 32-bit field, and padding adds up to 8 bytes per chunk, so a plain length near 4
  // GiB could overflow it.
  if (int64_t{plain} + kHead > buffer.GetSize() || cipher > UINT32_MAX) {
    GateLog(log, "EncryptTxb: PkgSize=%u does not fit the frame of %lld bytes\r\n", plain,
            static_cast<long long>(buffer.GetSize()));
    return 0;
  }
  std::unique_ptr<uint8_t[]> in = Scratch(std::min<int64_t>(plain, kPlainGroup));
  std::unique_ptr<uint8_t[]> out = Scratch(std::min<int64_t>(cipher, kCipherGroup));
  if (!in || !out) {
    GateLog(log, "malloc mem error \r\n");
    return 0;
  }
  FzxyBuf encrypted(log);
  encrypted.Init(buffer.dir());
  // The encrypted frame is built in a separate buffer, so `buffer` stays unchanged on every
  // failure path.
  if (encrypted.SetSize(static_cast<int64_t>(cipher) + kHead) < 0) return 0;
  TxbHead new_head = head;
  new_head.PkgSize = ToField32(static_cast<uint32_t>(cipher));
  new_head.OrgSize = ToField32(plain);
  if (!WriteTxbHead(encrypted, new_head)) return 0;
  const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordEncrypt, key);
  int64_t done = 0;
  int64_t written = 0;
  // A do-while loop, so a zero-length payload still passes once and produces its padding block.
  do {
    const int64_t piece = std::min<int64_t>(plain - done, kPlainGroup);
    if (buffer.FzxyToMemcpy(in.get(), kHead + done, piece) != piece) return 0;
    // Every group starts on a chunk boundary, so its cipher length follows from the group's own
    // plain length.
    const uint64_t expected = TxbCipherLength(static_cast<uint32_t>(piece));
    uint32_t out_len = static_cast<uint32_t>(kCipherGroup);
    const int rc = qelt::QELT_Encrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, in.get(),
                                      static_cast<uint32_t>(piece), out.get(), &out_len);
    if (rc != qelt::kQeltOk || out_len != expected) {
      GateLog(log, "EncryptTxb: QELT_Encrypt return %d,len=%u,want %llu\r\n", rc, out_len,
              static_cast<unsigned long long>(expected));
      return 0;
    }
    if (encrypted.MemcpyToFzxy(kHead + written, out.get(), out_len) != out_len) return 0;
    done += piece;
    written += out_len;
  } while (done < plain);
  // The buffers are swapped only after every group succeeded.
  buffer.Swap(encrypted);
  return 1;
}

int DecryptTxb(FzxyBuf& buffer, const uint8_t (&key)[16]) {
  TxbHead head{};
  if (!ReadTxbHead(buffer, &head)) return 0;
  const uint32_t cipher = WireSize32(head.PkgSize);
  const uint32_t plain = WireSize32(head.OrgSize);
  // Both the buffer size and the length pairing are checked before any bytes are decrypted.
  if (int64_t{cipher} + kHead != buffer.GetSize() || TxbCipherLength(plain) != cipher) return 0;
  std::unique_ptr<uint8_t[]> in = Scratch(std::min<int64_t>(cipher, kCipherGroup));
  std::unique_ptr<uint8_t[]> out = Scratch(kPlainGroup);
  if (!in || !out) return 0;
  FzxyBuf decrypted(buffer.log());
  decrypted.Init(buffer.dir());
  if (decrypted.SetSize(int64_t{plain} + kHead) < 0) return 0;
  TxbHead new_head = head;
  new_head.PkgSize = ToField32(plain);
  if (!WriteTxbHead(decrypted, new_head)) return 0;
  const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordDecrypt, key);
  int64_t used = 0;
  int64_t produced = 0;
  while (used < cipher) {
    // A group of whole cipher chunks gives a group of whole plain chunks, so the plain
    // length of every group is known before it is decrypted.
    const int64_t piece = std::min<int64_t>(cipher - used, kCipherGroup);
    // Only the last group can be short, so the plain bytes still owed, capped at a group, are what
    // this group must produce.
    const int64_t expected = std::min<int64_t>(plain - produced, kPlainGroup);
    if (buffer.FzxyToMemcpy(in.get(), kHead + used, piece) != piece) return 0;
    uint32_t out_len = static_cast<uint32_t>(kPlainGroup);
    const int rc = qelt::QELT_Decrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, in.get(),
                                      static_cast<uint32_t>(piece), out.get(), &out_len);
    if (rc != qelt::kQeltOk || out_len != expected) return 0;
    if (decrypted.MemcpyToFzxy(kHead + produced, out.get(), out_len) != out_len) return 0;
    used += piece;
    produced += out_len;
  }
  // Guards against a total that differs from OrgSize even when every group matched.
  if (produced != plain) return 0;
  buffer.Swap(decrypted);
  return 1;
}

}  // namespace veld
