#include "link/server_link.h"

#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/gate_log.h"
#include "link/client_watch.h"
#include "link/link_context.h"
#include "platform/clock.h"
#include "platform/text_encoding.h"
#include "qelt/cert_info.h"
#include "qelt/errors.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

constexpr int kMessageSize = 256;
constexpr int kSslHead = static_cast<int>(kSslHeadLen);

// Waits up to `timeout_ms` for `events` on `fd`. True when the socket became ready (or
// poll failed, so that the caller retries the SSL call and sees the error itself). While
// a logon makes the link, the wait also ends when its client goes or its time is up:
// *watch_ended is then set (the caller gives up at once).
bool WaitReady(int fd, bool for_read, int timeout_ms, bool* watch_ended) {
  pollfd p{fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
  int n = WatchedPoll(&p, 1, timeout_ms);
  *watch_ended = n == -2;
  return n != 0;
}

// Logs why a watched attempt gave up.
void LogWatchEnd(LinkContext& g, const char* what) {
  const bool gone = ClientWatchEnded() == WatchEnd::kClientGone;
  GateLog(
      g.log, "%s: %s\r\n", what,
      gone ? "the client has closed the connection" : "no server link within ServerConnectTimeout");
}

void Stamp(LinkContext& g) { g.tLastActive.store(g.clock.Now()); }

// Copies `text` into a fixed field of `size` bytes (terminated, cut to fit).
template <size_t N>
void SetText(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text);
}

}  // namespace

// Runs the client handshake on the non-blocking socket of `ssl`, waiting for the socket
// in rounds of 200 ms (at most `idle_rounds` in a row without progress) until the
// gateway stops. Returns SSL_connect's last result (1: done) and its error code in *error.
int RunHandshake(LinkContext& g, SSL* ssl, int idle_rounds, int* error) {
  const int fd = SSL_get_fd(ssl);
  int idle = 0;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result == 1) {
      *error = SSL_ERROR_NONE;
      return 1;
    }
    *error = SSL_get_error(ssl, result);
    if ((*error != SSL_ERROR_WANT_READ && *error != SSL_ERROR_WANT_WRITE) ||
        g.bServiceStopping.load()) {
      return result;
    }
    bool watch_ended = false;
    if (!WaitReady(fd, *error == SSL_ERROR_WANT_READ, kSslIdleWaitMs, &watch_ended) &&
        ++idle > idle_rounds) {
      return result;
    }
    if (watch_ended) {
      LogWatchEnd(g, "SSL_connect()");
      return result;
    }
  }
}

// The crypto library's last error text, cut to 200 characters.
void LastSslErrorText(unsigned long* code, char (&text)[kSslErrorTextSize]) {
  *code = qelt::QELT_SSL_GetLastError();
  text[0] = '\0';
  qelt::QELT_SSL_FormatErrMsg(*code, text);
  text[200] = '\0';
}

// Reads one server frame (prefix and payload, pieces of at most 2 MiB) into `buffer`.
// With `s` given its progress record follows the frame. Returns 1, or 0 after logging
// `fail_line` (with SslReadAll's result when `with_result`).
int ReadServerFrame(LinkContext& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds,
                    int32_t* in_progress, int64_t* received, bool with_result, SslHead* plain_head,
                    const uint8_t* start, int started) {
  auto fail = [&](int result) {
    if (with_result) {
      GateLog(g.log, "communication:ssl recv error,SSL_Recv return %i\r\n", result);
    } else {
      GateLog(g.log, "communication:ssl recv error\r\n");
    }
    if (in_progress != nullptr) *in_progress = 0;
    if (received != nullptr) *received = 0;
    return 0;
  };
  uint8_t prefix[kSslHeadLen];
  if (start == nullptr || started < 0 || started > kSslHead) started = 0;
  if (started > 0) memcpy(prefix, start, static_cast<size_t>(started));
  int result = kSslHead - started;
  if (started < kSslHead) {
    result = SslReadAll(g, ssl, prefix + started, kSslHead - started, idle_rounds);
    if (result != kSslHead - started) return fail(result);
  }
  SslHead head{};
  DecodeRecord(prefix, sizeof prefix, kSslHeadIn, &head);
  const uint32_t payload = WireSize32(head.PkgSize);
  const uint32_t plain = WireSize32(head.OrgSize);
  if (payload > g.GateConfig.MaxFrameSize || plain > g.GateConfig.MaxFrameSize) {
    GateLog(g.log, "communication:server frame PkgSize=%u OrgSize=%u > MaxFrameSize=%u\r\n",
            payload, plain, g.GateConfig.MaxFrameSize);
    return fail(-1);
  }
  const int64_t total = int64_t{payload} + kSslHead;
  if (buffer.SetSize(total) != total || buffer.MemcpyToFzxy(0, prefix, kSslHead) != kSslHead) {
    return fail(-1);
  }
  if (in_progress != nullptr) *in_progress = 1;
  if (received != nullptr) *received = kSslHead;
  // A frame in memory is read straight into its block; a file-mode one (2 MiB and more)
  // through a work area of one piece.
  uint8_t* block = buffer.GetData();
  std::unique_ptr<uint8_t[]> scratch;
  if (payload > 0 && block == nullptr) {
    scratch.reset(new (std::nothrow) uint8_t[std::min<int64_t>(payload, kFzxyPiece)]);
    if (!scratch) {
      GateLog(g.log, "malloc mem error \r\n");
      return fail(-1);
    }
  }
  for (int64_t at = kSslHead; at < total;) {
    const int piece = static_cast<int>(std::min<int64_t>(total - at, kFzxyPiece));
    uint8_t* into = block != nullptr ? block + at : scratch.get();
    result = SslReadAll(g, ssl, into, piece, idle_rounds);
    if (result != piece) return fail(result);
    if (block == nullptr && buffer.MemcpyToFzxy(at, into, piece) != piece) return fail(-1);
    at += piece;
    if (received != nullptr) *received = at;
  }
  if (in_progress != nullptr) *in_progress = 0;
  if (received != nullptr) *received = 0;
  // A frame that does not expand is a failed receive: its bytes are never used as plain.
  if (TransFromKestra(buffer, g.GateConfig.MaxFrameSize, head, plain_head) != 1) {
    GateLog(g.log, "communication:ssl recv error,frame not expanded\r\n");
    return 0;
  }
  return 1;
}

int BuildKestraFrame(FzxyBuf& buffer, const char* msg_type, const void* head, const void* data,
                     uint32_t data_len) {
  const uint32_t payload = static_cast<uint32_t>(kMsgHeadLen) + data_len;
  const int64_t total = int64_t{payload} + kSslHead;
  uint8_t start[kSslHeadLen + kMsgHeadLen];
  const SslHead prefix{ToField32(payload), '0', ToField32(payload)};
  EncodeRecord(prefix, kSslHeadOut, start, kSslHeadLen);
  memcpy(start + kSslHeadLen, msg_type, kMsgTypeLen);
  memcpy(start + kSslHeadLen + kMsgTypeLen, head, kMsgHeadLen - kMsgTypeLen);
  if (buffer.SetSize(total) != total) return 0;
  if (buffer.MemcpyToFzxy(0, start, sizeof start) != static_cast<int64_t>(sizeof start)) return 0;
  if (data_len > 0 && buffer.MemcpyToFzxy(sizeof start, data, data_len) != data_len) return 0;
  return 1;
}

bool ReadMsgType(FzxyBuf& buffer, int64_t prefix_len, char* type) {
  type[0] = '\0';
  if (buffer.GetSize() < prefix_len + static_cast<int64_t>(kMsgHeadLen)) return false;
  if (buffer.FzxyToMemcpy(type, prefix_len, kMsgTypeLen) != kMsgTypeLen) return false;
  type[kMsgTypeLen] = '\0';
  return true;
}

int DecodeLogonReply(FzxyBuf& buffer, const char* type, SrvLogonAns* answer) {
  char got[3];
  if (!ReadMsgType(buffer, kSslHead, got) || strcmp(got, type) != 0) return 0;
  uint8_t wire[kSrvLogonAnsLen];
  if (buffer.FzxyToMemcpy(wire, kSslHead + kMsgTypeLen, sizeof wire) !=
      static_cast<int64_t>(sizeof wire)) {
    return 0;
  }
  return DecodeRecord(wire, sizeof wire, kSrvLogonAnsIn, answer);
}

bool EncodeSrvLogon(SSL* ssl, const char* user_code, const char* gate_password,
                    const char* service_domain, const char* service_name, const char* product,
                    const char* version, uint8_t (&body)[kSrvLogonLen]) {
  X509* own = ssl != nullptr ? SSL_get_certificate(ssl) : nullptr;
  qelt::CertInfo info;
  if (own == nullptr || qelt::QELT_GetCertInfoEx(own, &info) != 1) return false;
  SrvLogon logon{};
  memcpy(logon.CertUser, info.cert_user, sizeof info.cert_user);
  snprintf(logon.UserCode, sizeof logon.UserCode, "%s", user_code);
  snprintf(logon.GatePassword, sizeof logon.GatePassword, "%s", gate_password);
  if (service_domain != nullptr) {
    snprintf(logon.ServiceDomain, sizeof logon.ServiceDomain, "%s", service_domain);
  }
  if (service_name != nullptr) {
    snprintf(logon.ServiceName, sizeof logon.ServiceName, "%s", service_name);
  }
  snprintf(logon.Product, sizeof logon.Product, "%8s%7s", product, version);
  return EncodeRecord(logon, kSrvLogonOut, body, kSrvLogonLen) == 1;
}

const SslConnectTexts kServerLinkTexts = {"", "创建新的SSL会话失败!", "SSL连接失败: "};

int SslConnect(LinkContext& g, char* message, qelt::SslPtr* ssl, SSL_CTX* ctx,
               platform::UniqueFd* server_socket, const KestraConnector& connect, int idle_rounds,
               const SslConnectTexts& texts) {
  ssl->reset();
  server_socket->Reset();
  platform::UniqueFd sock;
  if (!connect(message, &sock)) return 0;

  qelt::SslPtr link;
  {
    std::lock_guard<std::mutex> lock(g.sslSetupLock);
    link.reset(SSL_new(ctx));
  }
  if (!link) {
    unsigned long code = 0;
    char text[kMessageSize];
    LastSslErrorText(&code, text);
    snprintf(message, kMessageSize, "%s%s", text, platform::Utf8ToGbk(texts.new_failed).c_str());
    return 0;
  }
  platform::SetNonBlocking(sock.get(), true);
  SSL_set_fd(link.get(), sock.get());
  GateLog(g.log, "%sDa_ssl_Connect !\r\n", texts.log_prefix);
  int error = 0;
  const int result = RunHandshake(g, link.get(), idle_rounds, &error);
  if (result == 1) {
    if (g.bServiceStopping.load()) {
      GateLog(g.log, "User stop VELDGate servcie \r\n");
      return 0;  // the SSL object goes before the socket it is attached to
    }
    GateLog(g.log, "%sssl_Connect OK!\r\n", texts.log_prefix);
    *server_socket = std::move(sock);
    *ssl = std::move(link);
    return 1;
  }
  GateLog(g.log, "%sSSL_connect() return %i,error:%i \r\n", texts.log_prefix, result, error);
  unsigned long code = 0;
  char text[kMessageSize];
  LastSslErrorText(&code, text);
  link.reset();
  if (code == 0) {
    snprintf(message, kMessageSize, "%s%i", platform::Utf8ToGbk(texts.connect_failed).c_str(),
             error);
  } else {
    GateLog(g.log, "%sclient hand shake error code: %s\r\n", texts.log_prefix, text);
    snprintf(message, kMessageSize, "%s%s", platform::Utf8ToGbk(texts.connect_failed).c_str(),
             text);
  }
  return 0;
}

namespace {

// One direction of a whole-buffer SSL transfer: the call, its name in the log lines, the
// readiness it waits for by default and the pause of one idle round.
struct SslDirection {
  int (*call)(SSL* ssl, void* bytes, int length);
  const char* name;  // "SSL_write()" or "SSL_read()"
  bool waits_for_read;
  int wait_ms;
};

int CallWrite(SSL* ssl, void* bytes, int length) { return SSL_write(ssl, bytes, length); }
int CallRead(SSL* ssl, void* bytes, int length) { return SSL_read(ssl, bytes, length); }

constexpr SslDirection kWriting = {CallWrite, "SSL_write()", false, kSslWriteWaitMs};
constexpr SslDirection kReading = {CallRead, "SSL_read()", true, kSslIdleWaitMs};

// Moves `length` bytes in `direction`. Want-read and want-write (and a socket that would
// block) wait for readiness; rounds without progress count towards `idle_rounds`, and a
// stop request ends the wait (what can move at once still does, e.g. a logoff).
// Returns `length`, or -1 after the log line of the failure.
int SslTransferAll(LinkContext& g, SSL* ssl, uint8_t* bytes, int length, int idle_rounds,
                   const SslDirection& direction) {
  const int fd = SSL_get_fd(ssl);
  int done = 0;
  int64_t idle_ms = 0;
  while (done < length) {
    ERR_clear_error();
    errno = 0;
    const int result = direction.call(ssl, bytes + done, length - done);
    if (result > 0) {
      Stamp(g);
      done += result;
      idle_ms = 0;
      continue;
    }
    bool for_read = direction.waits_for_read;
    switch (SSL_get_error(ssl, result)) {
      case SSL_ERROR_NONE:
        break;
      case SSL_ERROR_WANT_READ:
        for_read = true;
        break;
      case SSL_ERROR_WANT_WRITE:
        for_read = false;
        break;
      case SSL_ERROR_SYSCALL: {
        const unsigned long code = ERR_get_error();
        const int socket_error = errno;
        if (code != 0) {
          GateLog(g.log, "%s return %i,error:%i \r\n", direction.name, result,
                  static_cast<int>(code));
          return -1;
        }
        if (socket_error != EINTR && socket_error != EAGAIN && socket_error != EWOULDBLOCK) {
          GateLog(g.log, "%s return %i,error:%i \r\n", direction.name, result, socket_error);
          return -1;
        }
        break;
      }
      case SSL_ERROR_ZERO_RETURN:
        GateLog(g.log, "server close connection \r\n");
        return -1;
      default:
        return -1;
    }
    if (g.bServiceStopping.load()) return -1;
    // Idle time is counted in rounds of kSslIdleWaitMs whatever the wait of one round.
    bool watch_ended = false;
    if (!WaitReady(fd, for_read, direction.wait_ms, &watch_ended)) {
      idle_ms += direction.wait_ms;
      if (idle_ms > int64_t{idle_rounds} * kSslIdleWaitMs) {
        GateLog(g.log, "%s timeout,SSL Handle=%08d \r\n", direction.name, fd);
        return -1;
      }
    }
    if (watch_ended) {
      LogWatchEnd(g, direction.name);
      return -1;
    }
  }
  return length;
}

}  // namespace

int SslWriteAll(LinkContext& g, SSL* ssl, const void* data, int length, int idle_rounds) {
  if (data == nullptr || length <= 0 || ssl == nullptr) return -1;
  // SSL_write does not change the bytes; the shared transfer takes them non-const.
  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
  return SslTransferAll(g, ssl, bytes, length, idle_rounds, kWriting);
}

int SslReadAll(LinkContext& g, SSL* ssl, void* buffer, int length, int idle_rounds) {
  if (buffer == nullptr || length < 1 || ssl == nullptr) return -2;
  return SslTransferAll(g, ssl, static_cast<uint8_t*>(buffer), length, idle_rounds, kReading);
}

int SendToKestra(LinkContext& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds) {
  if (TransToKestra(buffer, g.GateConfig.ZipLevel) != 1) return 0;
  SslHead head{};
  if (!ReadSslHead(buffer, &head)) return 0;
  const int64_t total = int64_t{WireSize32(head.PkgSize)} + kSslHead;
  if (total > buffer.GetSize()) {
    GateLog(g.log, "communication:ssl write error\r\n");
    return 0;
  }
  // A frame in memory is written from its block; a file-mode one through a work area.
  const uint8_t* block = buffer.GetData();
  std::unique_ptr<uint8_t[]> scratch;
  if (block == nullptr) {
    scratch.reset(new (std::nothrow) uint8_t[std::min<int64_t>(total, kFzxyPiece)]);
    if (!scratch) {
      GateLog(g.log, "malloc mem error \r\n");
      return 0;
    }
  }
  for (int64_t at = 0; at < total;) {
    const int piece = static_cast<int>(std::min<int64_t>(total - at, kFzxyPiece));
    const uint8_t* from = block != nullptr ? block + at : scratch.get();
    if ((block == nullptr && buffer.FzxyToMemcpy(scratch.get(), at, piece) != piece) ||
        SslWriteAll(g, ssl, from, piece, idle_rounds) != piece) {
      GateLog(g.log, "communication:ssl write error\r\n");
      return 0;
    }
    at += piece;
  }
  return 1;
}

int RecvFromKestra(LinkContext& g, SSL* ssl, FzxyBuf& buffer, int idle_rounds) {
  return ReadServerFrame(g, ssl, buffer, idle_rounds, nullptr, nullptr, true, nullptr);
}

}  // namespace veld
