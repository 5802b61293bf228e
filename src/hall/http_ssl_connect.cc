#include "hall/http_ssl_connect.h"

#include <cstdio>
#include <mutex>

#include "link/connect.h"
#include "link/server_link.h"
#include "platform/text_encoding.h"
#include "session/gateway.h"

namespace veld {
namespace {

constexpr int kMessageSize = 256;

const SslConnectTexts kHttpLinkTexts = {"HTTP ", "创建新的HTTP_SSL会话失败!", "HTTP SSL连接失败: "};

}  // namespace

int HttpSslConnect(Gateway& g, char* message, qelt::SslPtr* ssl,
                   platform::UniqueFd* server_socket) {
  ssl->reset();
  server_socket->Reset();
  int servers = 0;
  {
    std::lock_guard<std::mutex> hold(g.addrTableLock);
    servers = g.PtrHttpServerList.GetCount();
  }
  if (servers == 0) {
    snprintf(message, kMessageSize, "%s", GBK("没有网上营业厅服务器地址!"));
    return 0;
  }
  const KestraConnector connect = [&g](char* text, platform::UniqueFd* sock) {
    return ConnectToKestra(g, text, sock, g.PtrHttpServerList);
  };
  return SslConnect(g, message, ssl, g.hSslCtx, server_socket, connect, kHttpHandshakeRounds,
                    kHttpLinkTexts);
}

}  // namespace veld
