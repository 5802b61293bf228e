/*
 * Connects the gateway to its central server. ConnectToKestra loads a private settings copy, then
 * repeatedly picks a random untried address and pings it, dialling once on a dial-up network. It
 * connects directly through TcpConnect or through a SOCKS proxy, marking failed indices until none
 * remain. TcpConnect waits through WatchedPoll, so a stop, a departed client or a passed deadline
 * cancels it. The address list is read only under g.addrTableLock, and on dial-up PingHost deletes
 * the host route around the echo.
 */
#include "link/connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "config/gate_config.h"
#include "link/client_watch.h"
#include "link/dialup.h"
#include "link/link_context.h"
#include "link/socks.h"
#include "platform/clock.h"
#include "platform/icmp.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text_encoding.h"

namespace veld {
namespace {

// `host` as an IPv4 address: dotted text, else the first address the name resolves to.
bool ResolveIpv4(const char* host, in_addr* address) {
  // Dotted text is taken as is, without a lookup; only otherwise is the name resolved, restricted
  // to IPv4 stream results.
  if (inet_pton(AF_INET, host, address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  sockaddr_in first{};
  memcpy(&first, found->ai_addr, sizeof first);
  freeaddrinfo(found);
  *address = first.sin_addr;
  return true;
}

// Copies `text` into the 256-byte result, at most 254 characters.
void SetResult(char* result, const std::string& text) { snprintf(result, 255, "%s", text.c_str()); }

// "连接登记公司地址: HOST 失败!请与网关管理员联系!\r\n"
std::string FailureText(const char* host) {
  return std::string(GBK("连接登记公司地址: ")) + host + GBK(" 失败!请与网关管理员联系!\r\n");
}

// Runs the route-delete command for `host`, as the dial-up network needs before and after
// a ping; a host that is not plain is never handed to a command.
void DeleteHostRoute(LinkContext& g, const char* host) {
  // The check keeps anything but a dotted address or labels of letters, digits and '-' out of the
  // command's arguments.
  if (!IsPlainHost(host)) {
    GateLog(g.log, "route delete skipped: host %s is not an IPv4 address or host name\r\n", host);
    return;
  }
  // The argument list is built from the RouteDeleteCommand setting (or the default) and the host;
  // shown joins it with spaces only for the log line.
  std::vector<std::string> argv =
      HookCommand(ReadHookCommand(g, "RouteDeleteCommand", kDefaultRouteDeleteCommand), host);
  std::string shown;
  for (const std::string& word : argv) shown += (shown.empty() ? "" : " ") + word;
  platform::RunCommand(argv);
  GateLog(g.log, "system %s\r\n", shown.c_str());
}

int Ping(LinkContext& g, const ConnectOptions& options, const char* host) {
  if (options.ping) return options.ping(g, host);
  return PingHost(g, host, options.timeouts.ping_timeout_ms);
}

}  // namespace

bool IsPlainHost(const char* host) {
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) == 1) return true;
  size_t length = strlen(host);
  if (length == 0 || length > 253) return false;
  bool label_start = true;
  for (const char* p = host; *p != '\0'; ++p) {
    char c = *p;
    if (c == '.') {
      if (label_start) return false;  // empty label
      label_start = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c == '-' && !label_start);
    if (!ok) return false;
    label_start = false;
  }
  // A trailing dot leaves label_start set, so "a.b." is refused, as is any empty label such as
  // "a..b".
  return !label_start;
}

int TcpConnect(LinkContext& g, platform::UniqueFd* sock, const char* host, int port, int waits,
               int wait_ms) {
  // SOCK_CLOEXEC keeps the socket out of processes started by exec.
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  g.tLastActive = g.clock.Now();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (!ResolveIpv4(host, &to.sin_addr)) {
    errno = EHOSTUNREACH;
    return 0;
  }
  // Only a bounded connect is made non-blocking, so connect returns at once and the loop below
  // does the waiting; with waits 0 connect blocks.
  if (waits > 0 && !platform::SetNonBlocking(fd.get(), true)) return 0;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // EINPROGRESS, EAGAIN and EINTR mean the connection may still complete; any other error fails
    // at once.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return 0;
    if (waits <= 0) return 0;
    int waited = 0;
    for (;;) {
      if (g.bServiceStopping) {
        errno = ECANCELED;
        return 0;
      }
      pollfd p{fd.get(), POLLIN | POLLOUT, 0};
      // Readable or writable signals that the connect has finished either way; SO_ERROR below
      // tells success from failure. -2 means the thread's client watch ended, and it is reported
      // like a stop.
      int ready = WatchedPoll(&p, 1, wait_ms);
      if (ready == -2) {
        errno = ECANCELED;
        return 0;
      }
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return 0;
      if (ready == 0) {
        // With waits 5 and wait_ms 1000, five empty polls give up after about five seconds with
        // ETIMEDOUT; interrupted polls are not counted.
        if (++waited >= waits) {
          errno = ETIMEDOUT;
          return 0;
        }
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return 0;
      if (error != 0) {
        errno = error;
        return 0;
      }
      break;
    }
  }
  if (waits > 0 && !platform::SetNonBlocking(fd.get(), false)) return 0;
  *sock = std::move(fd);
  return 1;
}

bool ApplyTcpNoDelay(int fd, int32_t setting) {
  if (setting == 0) return true;
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

int PingHost(LinkContext& g, const char* host, int timeout_ms) {
  const bool dial_up = g.GateConfig.NetType == kNetDialUp;
  // The route is deleted before the echo and, only when the echo answers, again afterwards.
  if (dial_up) DeleteHostRoute(g, host);
  GateLog(g.log, "Ping %s!\r\n", host);
  in_addr address{};
  if (!ResolveIpv4(host, &address)) return 0;
  if (platform::IcmpEcho(address.s_addr, timeout_ms) != 1) return 0;
  if (dial_up) DeleteHostRoute(g, host);
  return 1;
}

int PickRandomAddress(LinkContext& g, AddrList& list, std::mt19937& random, ServerAddress* entry,
                      int* index) {
  // The number is drawn before taking the lock; only the count and the entry are read under it.
  // With 5 entries and a draw of 17, index 2 is picked.
  const uint32_t number = static_cast<uint32_t>(random());
  std::lock_guard<std::mutex> hold(g.addrTableLock);
  int count = list.GetCount();
  if (count <= 0) return 0;
  int picked = static_cast<int>(number % static_cast<uint32_t>(count));
  const ServerAddress* found = list.GetAt(list.FindIndex(picked));
  if (found == nullptr) return 0;
  *entry = *found;  // a copy: the list may be reloaded as soon as the lock is released
  *index = picked;
  return 1;
}

int InitIcmp(LinkContext& g) {
  if (!platform::IcmpAvailable()) {
    GateLog(g.log, "Can not open icmp.dll!\r\n");
    return 0;
  }
  return 1;
}

int ConnectToKestra(LinkContext& g, char* result, platform::UniqueFd* sock, AddrList& list,
                    const ConnectOptions& options) {
  GateConfig config;
  // Each call loads its own GateConfig and proxy settings, so nothing shared is written while
  // connecting.
  LoadGateConfig(g.registry, g.log, g.paths.DefaultGatePath().c_str(), &config);
  LoadProxySettings(g.registry, g.log, &config.Proxy);
  result[0] = '\0';
  const LinkTimeouts& timeouts = options.timeouts;

  int n = 0;
  {
    std::lock_guard<std::mutex> hold(g.addrTableLock);
    n = list.GetCount();
  }
  // One character per index, '1' meaning marked. carry keeps the indices whose connect failed in
  // the first pass, and the second pass starts from it, so only the others are retried, without a
  // ping. For three addresses where A refused and B and C did not answer, the second pass starts
  // from "100" and connects to B and C directly.
  std::string tried(static_cast<size_t>(n), '0');  // tried in this pass
  std::string carry(static_cast<size_t>(n), '0');  // refused a connection in the first pass
  std::vector<std::string> unreachable;            // hosts that did not answer the ping
  bool second_pass = false;
  bool dialled = false;
  std::string target_host_tried;  // the last address connected to, for the failure text
  std::mt19937 random(std::random_device{}());

  if (n == 0 && !options.settings_when_empty) {
    GateLog(g.log, "connect: the address list is empty\r\n");
    SetResult(result, FailureText(""));
    return 0;
  }
  while (!g.bServiceStopping) {
    // A logon whose client has gone, or whose time is up, tries no further address.
    if (const WatchEnd end = ClientWatchEnded(); end != WatchEnd::kNone) {
      GateLog(g.log, "connect: %s\r\n",
              end == WatchEnd::kClientGone ? "the client has closed the connection"
                                           : "no server link within ServerConnectTimeout");
      SetResult(result, FailureText(target_host_tried.c_str()));
      return 0;
    }
    ServerAddress target{};
    int index = -1;
    // With an empty list the KestraIp setting is used, at most 30 characters, and index stays -1;
    // each n == 0 path returns before index is used.
    if (n == 0) {
      snprintf(target.host, sizeof target.host, "%.30s", config.KestraIp);
      target.port = config.KestraPort;
    } else {
      for (;;) {
        int live = 0;
        {
          std::lock_guard<std::mutex> hold(g.addrTableLock);
          live = list.GetCount();
        }
        // A list whose count changed since the snapshot, an empty list or an index past the
        // snapshot ends this logon with the wait-for-update text.
        if (live != n || !PickRandomAddress(g, list, random, &target, &index) || index >= n) {
          SetResult(result, GBK("VELD网关管理正在更新服务器地址表,请稍候再尝试登录服务器!\r\n"));
          return 0;
        }
        // A marked index is redrawn while any index is unmarked; once all are marked, the first
        // pass turns into the second, and the second ends with the failure text.
        if (tried[static_cast<size_t>(index)] == '0') break;
        if (tried.find('0') != std::string::npos) continue;
        if (!second_pass) {
          tried = carry;
          second_pass = true;
          continue;
        }
        SetResult(result, FailureText(target.host));
        return 0;
      }
    }

    if (!second_pass) {
      bool answered = false;
      bool known_unreachable = false;
      // A host that already failed the ping is not pinged again, which matters when it appears
      // under several indices.
      for (const std::string& host : unreachable) known_unreachable |= host == target.host;
      if (!known_unreachable) {
        answered = Ping(g, options, target.host) == 1;
        if (answered) {
          GateLog(g.log, "ping:%s 成功!\r\n", target.host);
        } else {
          GateLog(g.log, "ping:%s 失败!\r\n", target.host);
        }
      }
      if (!answered) {
        // Dialling succeeds at most once per call; after a successful dial the same host is pinged
        // again, and a failed dial leaves the next address free to dial.
        if (config.NetType == kNetDialUp && !dialled) {
          if (!DialUp(g, config)) {
            GateLog(g.log, "拨号出错:%s\r\n", config.DialUpName);
            if (n == 0) return 0;
            dialled = false;
            tried[static_cast<size_t>(index)] = '1';
            continue;
          }
          dialled = true;
          answered = Ping(g, options, target.host) == 1;
          if (!answered) GateLog(g.log, "ping:%s 失败!\r\n", target.host);
        }
        if (!answered) {
          if (n == 0) {
            // With a single address the ping only decides whether to dial.
            second_pass = true;
          } else {
            unreachable.emplace_back(target.host);
            tried[static_cast<size_t>(index)] = '1';
            continue;
          }
        }
      }
    }

    target_host_tried = target.host;
    GateLog(g.log, "connecting to host=%s,port=%d\r\n", target.host, target.port);
    platform::UniqueFd fd;
    int connected = 0;
    // A proxy is used only on the internet network type: types 1 and 2 go through SOCKS4, 3
    // through SOCKS5, and any other ends the call with an empty result text.
    if (config.NetType == kNetInternet && config.ProxyType != 0) {
      if (config.ProxyType == 1 || config.ProxyType == 2) {
        connected = Socks4Connect(g, &fd, target.host, target.port, config.Proxy, timeouts);
      } else if (config.ProxyType == 3) {
        connected = Socks5Connect(g, &fd, target.host, target.port, config.Proxy, timeouts);
      } else {
        GateLog(g.log, "代理类型无效!\r\n");
        return 0;
      }
    } else {
      connected =
          TcpConnect(g, &fd, target.host, target.port, timeouts.direct_waits, timeouts.wait_ms);
    }

    if (connected) {
      std::string text = std::string(GBK("连接登记公司地址: ")) + target.host + GBK(" 端口:") +
                         std::to_string(target.port) + GBK(" 成功!\r\n");
      SetResult(result, text);
      GateLog(g.log, "%s\r\n", result);
      g.tLastActive = g.clock.Now();
      // The option holds for the whole connection, through the SOCKS exchange and the TLS
      // link or fast-FTP relay on top of it.
      ApplyTcpNoDelay(fd.get(), config.TcpNoDelay);
      *sock = std::move(fd);
      return 1;
    }
    printf("connect failed,error No= %i \r\n", errno);
    fflush(stdout);
    // With no list there is nothing else to try, so one failed connect ends the call.
    if (n == 0) {
      SetResult(result, FailureText(target.host));
      return 0;
    }
    // The index is marked for this pass; first-pass failures also go into carry, so the second
    // pass skips them.
    tried[static_cast<size_t>(index)] = '1';
    if (!second_pass) carry[static_cast<size_t>(index)] = '1';
  }
  GateLog(g.log, "User stop VELDGate servcie \r\n");
  return 0;
}

}  // namespace veld
