/*
 * Connects to the central server through a SOCKS4 or SOCKS5 proxy and hands back a socket on which
 * the server link can start. Socks4Connect and Socks5Connect each build their request from the
 * target's dotted IPv4 address and port before opening any socket, connect to the proxy with
 * TcpConnect, then alternate SendAll with ReceiveReply. ReceiveReply asks SocksReplyLength how
 * many bytes the reply needs so far, and CheckSocksReply judges what arrived. SOCKS5 runs
 * greeting, optional user and password exchange, then connect, in that order. On any failure the
 * local UniqueFd closes the proxy socket; *sock is set only on success.
 */
#include "link/socks.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/gate_log.h"
#include "link/client_watch.h"
#include "link/connect.h"
#include "link/link_context.h"

namespace veld {
namespace {

// Sends all `length` bytes. False on an error or a closed link.
bool SendAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL makes a peer that has closed give an error here instead of raising SIGPIPE.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of zero counts as failure, so the loop cannot spin on a send that moves nothing.
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole reply of `kind` into `buffer` (kSocksReplyMax bytes, zeroed here),
// waiting at most timeouts.proxy_reply_waits times wait_ms and giving up when the
// gateway stops. Returns the number of bytes read; what is missing stays zero.
size_t ReceiveReply(LinkContext& g, int fd, SocksReply kind, unsigned char* buffer,
                    const LinkTimeouts& timeouts) {
  memset(buffer, 0, kSocksReplyMax);
  size_t got = 0;
  int waited = 0;
  for (;;) {
    // Recomputed each round because a SOCKS5 connect reply's length depends on bytes already read:
    // its address type at byte 3, and for a name the length at byte 4.
    size_t need = SocksReplyLength(kind, buffer, got);
    if (got >= need || g.bServiceStopping) return got;
    pollfd p{fd, POLLIN, 0};
    int ready = WatchedPoll(&p, 1, timeouts.wait_ms);
    if (ready == -2) return got;  // the logon's client has gone or its time is up
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return got;
    if (ready == 0) {
      // Empty waits are counted over the whole reply, not only in a row, so a proxy that trickles
      // bytes still ends within the limit.
      if (++waited >= timeouts.proxy_reply_waits) return got;
      continue;
    }
    // Reads at most what the reply still needs, so no byte after the reply is taken from the
    // socket.
    ssize_t n = recv(fd, buffer + got, need - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return got;
    got += static_cast<size_t>(n);
  }
}

// The target as 4 address bytes in network order; false for anything but a dotted
// IPv4 address (a proxy is never asked for a name, nor for the address a failed
// conversion would give).
bool TargetAddress(LinkContext& g, const char* host, unsigned char* out) {
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) != 1) {
    GateLog(g.log, "服务器地址%s不是IPv4地址,不能通过代理连接!\r\n", host);
    return false;
  }
  // s_addr is already in network order and is copied as it stands.
  memcpy(out, &address.s_addr, 4);
  return true;
}

// Connects to the proxy of `proxy` with `waits`; logs the failure.
bool ConnectToProxy(LinkContext& g, platform::UniqueFd* sock, const ProxySettings& proxy, int waits,
                    const LinkTimeouts& timeouts) {
  if (TcpConnect(g, sock, proxy.ProxyHost, proxy.ProxyPort, waits, timeouts.wait_ms)) return true;
  // errno is saved before GateLog runs, since logging may change it.
  int error = errno;
  GateLog(g.log, "连接代理器 : %s port: %i 失败! last error=%d \r\n", proxy.ProxyHost,
          proxy.ProxyPort, error);
  return false;
}

}  // namespace

size_t SocksReplyLength(SocksReply kind, const unsigned char* data, size_t length) {
  switch (kind) {
    case SocksReply::kSocks4:
      return 8;
    case SocksReply::kSocks5Method:
    case SocksReply::kSocks5Auth:
      return 2;
    case SocksReply::kSocks5Connect:
      break;
  }
  // A reply whose version or status already shows a refusal is complete at what has arrived, so
  // ReceiveReply stops reading.
  if (length >= 2 && (data[0] != 0x05 || data[1] != 0x00)) return length;  // refused
  if (length < 4) return 4;
  switch (data[3]) {
    case 0x01:
      return 4 + 4 + 2;
    case 0x04:
      return 4 + 16 + 2;
    case 0x03:
      // For a name, e.g. data[4] = 10, the reply needs 4 + 1 + 10 + 2 = 17 bytes.
      return length < 5 ? 5 : 4 + 1 + static_cast<size_t>(data[4]) + 2;
    default:
      return 4;  // unknown address type: the reply cannot be taken
  }
}

int CheckSocksReply(SocksReply kind, const unsigned char* data, size_t length,
                    unsigned char* method) {
  // Fewer than 2 bytes fails every kind, e.g. when ReceiveReply timed out with nothing read.
  if (length < 2) return 0;
  switch (kind) {
    case SocksReply::kSocks4:
      // Status 0x5A is the SOCKS4 grant.
      return length >= 8 && data[0] == 0x00 && data[1] == 0x5A ? 1 : 0;
    case SocksReply::kSocks5Method:
      // Only the two methods offered in the greeting are accepted: none (0x00) or user and
      // password (0x02).
      if (data[0] != 0x05 || (data[1] != 0x00 && data[1] != 0x02)) return 0;
      if (method != nullptr) *method = data[1];
      return 1;
    case SocksReply::kSocks5Auth:
      return (data[0] == 0x01 || data[0] == 0x05) && data[1] == 0x00 ? 1 : 0;
    case SocksReply::kSocks5Connect:
      if (data[0] != 0x05 || data[1] != 0x00 || length < 4) return 0;
      if (data[3] != 0x01 && data[3] != 0x03 && data[3] != 0x04) return 0;
      // The whole bound address and port must be present for the address type given.
      return length >= SocksReplyLength(kind, data, length) ? 1 : 0;
  }
  return 0;
}

int Socks4Connect(LinkContext& g, platform::UniqueFd* sock, const char* host, int port,
                  const ProxySettings& proxy, const LinkTimeouts& timeouts) {
  // ProxyType 1 and 2 both take this path; 3 goes to Socks5Connect.
  if (proxy.ProxyType != 1 && proxy.ProxyType != 2) {
    GateLog(g.log, "代理类型错误\r\n");
    return 0;
  }
  // Version 4, command 1 (connect), then the port high byte first: port 8443 (0x20FB) gives 0x20,
  // 0xFB.
  unsigned char request[9] = {0x04, 0x01};
  request[2] = static_cast<unsigned char>(port >> 8);
  request[3] = static_cast<unsigned char>(port);
  // The address is checked before the proxy is contacted, so a host name never opens a socket.
  if (!TargetAddress(g, host, request + 4)) return 0;
  request[8] = 0x00;  // empty user id

  GateLog(g.log, "正在连接到代理器(SOCK4)...\r\n");
  platform::UniqueFd fd;
  if (!ConnectToProxy(g, &fd, proxy, timeouts.socks4_waits, timeouts)) return 0;
  GateLog(g.log, "连接代理器已成功，正在连接到VELD服务器...\r\n");

  unsigned char reply[kSocksReplyMax];
  // The || stops at a failed send, so no reply is awaited; ReceiveReply fills `reply` before
  // CheckSocksReply reads it.
  if (!SendAll(fd.get(), request, sizeof request) ||
      !CheckSocksReply(SocksReply::kSocks4, reply,
                       ReceiveReply(g, fd.get(), SocksReply::kSocks4, reply, timeouts))) {
    GateLog(g.log, "通过代理连接VELD服务器不成功\r\n");
    return 0;
  }
  *sock = std::move(fd);
  return 1;
}

int Socks5Connect(LinkContext& g, platform::UniqueFd* sock, const char* host, int port,
                  const ProxySettings& proxy, const LinkTimeouts& timeouts) {
  if (proxy.ProxyType != 3) {
    GateLog(g.log, "代理类型错误\r\n");
    return 0;
  }
  // Version 5, command 1 (connect), reserved 0, address type 1 (IPv4); address and port follow.
  unsigned char request[10] = {0x05, 0x01, 0x00, 0x01};
  if (!TargetAddress(g, host, request + 4)) return 0;
  request[8] = static_cast<unsigned char>(port >> 8);
  request[9] = static_cast<unsigned char>(port);

  GateLog(g.log, "正在连接到代理器(SOCK5)...\r\n");
  platform::UniqueFd fd;
  if (!ConnectToProxy(g, &fd, proxy, timeouts.socks5_waits, timeouts)) return 0;

  unsigned char reply[kSocksReplyMax];
  const unsigned char greeting[] = {0x05, 0x02, 0x00, 0x02};
  // CheckSocksReply sets it only on success, to 0x00 or 0x02.
  unsigned char method = 0xFF;
  if (!SendAll(fd.get(), greeting, sizeof greeting) ||
      !CheckSocksReply(SocksReply::kSocks5Method, reply,
                       ReceiveReply(g, fd.get(), SocksReply::kSocks5Method, reply, timeouts),
                       &method)) {
    GateLog(g.log, "连接代理服务器不成功!\r\n");
    return 0;
  }

  if (method == 0x02) {
    // User name and password exchange (sub-negotiation version 1). Both fields hold at
    // most 40 characters, so each length fits its byte.
    size_t user_length = strnlen(proxy.ProxyUser, sizeof proxy.ProxyUser - 1);
    size_t pass_length = strnlen(proxy.ProxyPass, sizeof proxy.ProxyPass - 1);
    // Room for the version byte, both length bytes and both fields in full.
    unsigned char auth[3 + sizeof proxy.ProxyUser + sizeof proxy.ProxyPass];
    size_t n = 0;
    auth[n++] = 0x01;
    auth[n++] = static_cast<unsigned char>(user_length);
    memcpy(auth + n, proxy.ProxyUser, user_length);
    n += user_length;
    auth[n++] = static_cast<unsigned char>(pass_length);
    memcpy(auth + n, proxy.ProxyPass, pass_length);
    n += pass_length;
    bool accepted =
        SendAll(fd.get(), auth, n) &&
        CheckSocksReply(SocksReply::kSocks5Auth, reply,
                        ReceiveReply(g, fd.get(), SocksReply::kSocks5Auth, reply, timeouts));
    // The copy of the password is wiped whether or not the proxy accepted it.
    memset(auth, 0, sizeof auth);
    if (!accepted) {
      GateLog(g.log, "代理服务器用户验证不成功!\r\n");
      return 0;
    }
  }

  GateLog(g.log, "连接到代理服务器: %s ,端口: %d 成功\r\n", proxy.ProxyHost, proxy.ProxyPort);
  GateLog(g.log, "正在连接VELD服务器,请稍候...\r\n");
  if (!SendAll(fd.get(), request, sizeof request) ||
      !CheckSocksReply(SocksReply::kSocks5Connect, reply,
                       ReceiveReply(g, fd.get(), SocksReply::kSocks5Connect, reply, timeouts))) {
    GateLog(g.log, "通过代理连接VELD服务器不成功!\r\n");
    return 0;
  }
  GateLog(g.log, "通过代理连接VELD服务器成功!\r\n");
  *sock = std::move(fd);
  return 1;
}

}  // namespace veld
