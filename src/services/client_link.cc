#include "services/client_link.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "wire/frame_prefix.h"
#include "wire/frame_send.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/txb_cipher.h"

namespace veld {
namespace {

constexpr int64_t kHead = kTxbLen;

enum class Recv { kGot, kWouldBlock, kEnd };

// One receive on the client socket; logs and reports the end of the session.
Recv ReceiveSome(ServicesContext& g, int fd, uint8_t* into, int64_t count, int64_t* got) {
  for (;;) {
    ssize_t n = recv(fd, into, static_cast<size_t>(count), 0);
    if (n > 0) {
      *got = n;
      return Recv::kGot;
    }
    if (n == 0) {
      GateLog(g.log, "communication:des recv ret=0!\r\n");
      return Recv::kEnd;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Recv::kWouldBlock;
    GateLog(g.log, "communication:des recv ret=-1:err=%d\r\n", errno);
    return Recv::kEnd;
  }
}

// Collects the prefix; on its last byte sizes DesInBuf for the frame. 1 when the frame
// is in progress, 0 to wait for more bytes, -1 to end the session.
int CollectPrefix(ServicesContext& g, SessionRecord& s) {
  while (s.des_prefix_len < kTxbLen) {
    int64_t got = 0;
    Recv r = ReceiveSome(g, s.client_socket, s.des_prefix + s.des_prefix_len,
                         static_cast<int64_t>(kTxbLen - s.des_prefix_len), &got);
    if (r == Recv::kWouldBlock) return 0;
    if (r == Recv::kEnd) return -1;
    s.des_prefix_len += static_cast<uint32_t>(got);
  }
  s.des_prefix_len = 0;
  TxbHead& head = s.des_head;
  if (DecodeRecord(s.des_prefix, kTxbLen, kTxbHeadIn, &head) != 1) return -1;
  const uint32_t payload = WireSize32(head.PkgSize);
  if (payload > g.GateConfig.MaxFrameSize) {
    GateLog(g.log, "communication:des recv PkgSize=%u > MaxFrameSize=%u\r\n", payload,
            g.GateConfig.MaxFrameSize);
    return -1;
  }
  FzxyBuf& in = *s.DesInBuf;
  if (s.kind != kKindFastFtp) {
    // The payload is decrypted as it arrives, into the plain frame.
    if (!s.des_stream.Begin(head, s.session_key, in, s.link_cipher)) {
      GateLog(g.log, "解密数据失败!\r\n");
      return -1;
    }
    s.des_in_progress = 1;
    return 1;
  }
  if (in.SetSize(int64_t{payload} + kHead) < 0) return -1;
  if (in.MemcpyToFzxy(0, s.des_prefix, kHead) != kHead) return -1;
  s.des_in_progress = 1;
  s.des_received = kHead;
  return 1;
}

// Receives the encrypted payload and decrypts it as it comes. 1 when the frame is
// complete, 0 to wait, -1 to end the session.
int CollectEncrypted(ServicesContext& g, SessionRecord& s) {
  while (!s.des_stream.done()) {
    int64_t count = 0;
    uint8_t* into = s.des_stream.Room(s.link_cipher, &count);
    if (into == nullptr) {
      GateLog(g.log, "malloc mem error \r\n");
      return -1;
    }
    int64_t got = 0;
    Recv r = ReceiveSome(g, s.client_socket, into, count, &got);
    if (r == Recv::kWouldBlock) return 0;
    if (r == Recv::kEnd) return -1;
    if (!s.des_stream.Feed(got, *s.DesInBuf, s.link_cipher)) {
      GateLog(g.log, "解密数据失败!\r\n");
      return -1;
    }
  }
  return 1;
}

// Collects the plain payload of a fast-FTP frame into DesInBuf. 1 when the frame is
// complete, 0 to wait, -1 to end the session.
int CollectPayload(ServicesContext& g, SessionRecord& s) {
  FzxyBuf& in = *s.DesInBuf;
  const int64_t total = in.GetSize();
  while (s.des_received < total) {
    const int64_t piece = std::min(total - s.des_received, kFzxyPiece);
    uint8_t* into = in.GetData();
    if (into != nullptr) {
      into += s.des_received;  // memory mode: straight into the block
    } else {
      into = s.scratch.Get(kFzxyPiece);
      if (into == nullptr) {
        GateLog(g.log, "malloc mem error \r\n");
        return -1;
      }
    }
    int64_t got = 0;
    Recv r = ReceiveSome(g, s.client_socket, into, piece, &got);
    if (r == Recv::kWouldBlock) return 0;
    if (r == Recv::kEnd) return -1;
    if (in.GetData() == nullptr && in.MemcpyToFzxy(s.des_received, into, got) != got) return -1;
    s.des_received += got;
  }
  return 1;
}

}  // namespace

int InitSessionBuffers(ServicesContext& g, SessionRecord& s) {
  const std::string dir = g.szGatePath + platform::gate_files::kTempDir;
  for (std::unique_ptr<FzxyBuf>* buffer : {&s.DesInBuf, &s.DesOutBuf, &s.SslInBuf, &s.SslOutBuf}) {
    *buffer = std::make_unique<FzxyBuf>(g.log);
    (*buffer)->Init(dir, &g.bufferBudget);
  }
  return 1;
}

int RecvFromClient(ServicesContext& g, SessionRecord& s, const ClientFrameHandler& handler) {
  if (!s.DesInBuf) return 0;
  if (!s.des_in_progress) {
    const int rc = CollectPrefix(g, s);
    if (rc <= 0) return rc == 0 ? 1 : 0;
  }
  const bool encrypted = s.kind != kKindFastFtp;
  const int rc = encrypted ? CollectEncrypted(g, s) : CollectPayload(g, s);
  if (rc <= 0) return rc == 0 ? 1 : 0;
  s.des_in_progress = 0;
  s.des_received = 0;
  s.client_frame =
      FrameView::OfClient(*s.DesInBuf, encrypted ? s.des_stream.plain_head() : s.des_head);
  if (s.kind != kKindFastFtp) {
    // Other threads list this field under the session-table lock.
    char now[15];
    FormatTimestamp(g.clock, now);
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    memcpy(s.request_time, now, sizeof now);
  }
  return handler ? handler(s) : 1;
}

int SendToClient(ServicesContext& g, SessionRecord& s) {
  if (!s.DesOutBuf) return 0;
  FzxyBuf& out = *s.DesOutBuf;
  int error = 0;
  // A session the administrator ended (ssl_status 1) gives up a stalled send as well.
  auto stop = [&g, &s] {
    return g.bServiceStopping.load() != 0 || s.end_requested.load() ||
           s.ssl_status.load() == kSslWait;
  };
  int sent = 0;
  if (s.kind != kKindFastFtp) {
    sent = SendTxbFrame(s.client_socket, out, s.session_key, s.link_cipher, stop, &error);
    if (sent != 1 && error == EINVAL) return 0;  // the frame itself was at fault (logged)
  } else {
    TxbHead head{};
    if (!ReadTxbHead(out, &head)) return 0;
    const int64_t total = int64_t{WireSize32(head.PkgSize)} + kHead;
    if (total > out.GetSize()) {
      GateLog(g.log, "SendToClient: PkgSize=%u exceeds the frame of %lld bytes\r\n",
              WireSize32(head.PkgSize), static_cast<long long>(out.GetSize()));
      return 0;
    }
    sent = SendFzxyBytes(s.client_socket, out, total, stop, &error);
  }
  if (sent != 1) {
    if (error == ENOMEM) {
      GateLog(g.log, "malloc mem error \r\n");
    } else {
      GateLog(g.log, "communication:des send ret=-1\r\n");
    }
    return 0;
  }
  return 1;
}

}  // namespace veld
