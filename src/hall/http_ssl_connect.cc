#include "hall/http_ssl_connect.h"

#include "link/connect.h"
#include "link/server_link.h"
#include "session/gateway.h"

namespace veld {
namespace {

const SslConnectTexts kHttpLinkTexts = {"HTTP ", "创建新的HTTP_SSL会话失败!", "HTTP SSL连接失败: "};

}  // namespace

int HttpSslConnect(Gateway& g, char* message, qelt::SslPtr* ssl,
                   platform::UniqueFd* server_socket) {
  ssl->reset();
  server_socket->Reset();
  // The business hall has no fallback address: an empty list fails in the connect.
  ConnectOptions options;
  options.settings_when_empty = false;
  const KestraConnector connect = [&g, &options](char* text, platform::UniqueFd* sock) {
    return ConnectToKestra(g, text, sock, g.PtrHttpServerList, options);
  };
  return SslConnect(g, message, ssl, g.hSslCtx, server_socket, connect, kHttpHandshakeRounds,
                    kHttpLinkTexts);
}

}  // namespace veld
