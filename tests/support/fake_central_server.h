// A scripted stand-in for the central server: a TLS server that takes one gateway
// connection, on a loopback port of its own, on one end of a socket pair, or on a socket
// the test accepted, and runs the test's script on its own thread once the handshake is
// done. The script reads whole server frames and answers as the test wants, either frame by
// frame (Serve) or freely (Run). The thread is always joined: by Join(), which waits for the
// script to end, or by the destructor, which first closes the connection under it. What the
// script recorded may be read after Join().
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "qelt/ossl_ptr.h"

namespace veld::testing {

// A TCP listener on 127.0.0.1 at an ephemeral port, with the given backlog.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8);
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Accepts one connection within `timeout_ms`; invalid when none came.
  platform::UniqueFd Accept(int timeout_ms = 5000);

 private:
  platform::UniqueFd fd_;
  uint16_t port_ = 0;
};

// A plain server frame: the 9-byte prefix (not packed: OrgSize = PkgSize) and `payload`.
std::string ServerFrame(const std::string& payload);
// A plain server frame of MSGTYPE `type`, a 126-byte header (`head`, padded with spaces)
// and `data`.
std::string ServerFrame(const char* type, const std::string& head, const std::string& data = "");

// The server's side of the TLS set-up.
struct ServerTls {
  // The certificate and key it presents: in memory or as PEM files. Neither: the test
  // identity's central-server certificate and key.
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string cert_file{};
  std::string key_file{};
  // Either set: the gateway must present a certificate this CA issued.
  X509* client_ca = nullptr;
  std::string client_ca_file{};
  int security_level = 1;  // the test keys have 1024 bits
  int max_version = 0;     // highest protocol version; 0: the library's
};

class FakeCentralServer {
 public:
  // The connection as the script sees it. Server thread only.
  class Link {
   public:
    SSL* ssl() const { return ssl_.get(); }
    // A TLS handshake as the server; a session already on the connection is dropped
    // without a word (the gateway's SSL reset). True when it completed.
    bool Handshake();
    bool Send(const std::string& bytes);
    // One whole frame, prefix included; "" when the link ends first.
    std::string Recv();
    // `n` bytes, or fewer when the link ends first.
    std::string Read(size_t n);
    // Reads and drops everything until the gateway closes its end.
    void WaitForClose();
    // Sends the TLS close notification.
    void Shutdown();
    // Closes the connection.
    void Close();

   private:
    friend class FakeCentralServer;
    explicit Link(FakeCentralServer& server) : server_(server) {}
    FakeCentralServer& server_;
    qelt::SslPtr ssl_;
  };
  using Script = std::function<void(Link&)>;
  // The bytes sent back for one frame (prefix included); "" sends nothing and ends the link.
  using Answer = std::function<std::string(const std::string& frame)>;

  enum Transport {
    kLoopbackPort,  // listens on 127.0.0.1; the script waits for one connection
    kSocketPair,    // the gateway's end is handed out by TakeGatewayEnd()
  };
  explicit FakeCentralServer(Transport transport, const ServerTls& tls = {});
  // Serves on `accepted`, the server's end of a connection the test made.
  explicit FakeCentralServer(platform::UniqueFd accepted, const ServerTls& tls = {});
  // Closes the connection (or stops waiting for one) and joins the thread.
  ~FakeCentralServer();
  FakeCentralServer(const FakeCentralServer&) = delete;
  FakeCentralServer& operator=(const FakeCentralServer&) = delete;

  // kLoopbackPort: the port it listens on.
  uint16_t port() const { return listener_ != nullptr ? listener_->port() : 0; }
  // kSocketPair: the gateway's end; invalid after the first call.
  platform::UniqueFd TakeGatewayEnd() { return std::move(gateway_end_); }

  // Starts the thread: the connection (kLoopbackPort: once one is accepted), the TLS
  // handshake, then `script` when the handshake completed. With `handshake` false the
  // script runs in place of the handshake. The connection is closed when the script
  // returns. Once per server.
  void Run(Script script, bool handshake = true);
  // Runs a script that reads each whole frame and sends `answer(frame)`, until the link
  // ends or an answer is "".
  void Serve(Answer answer);
  // Waits until the script has ended.
  void Join();

  // True once a connection was accepted (kLoopbackPort) or given.
  bool connected() const { return connected_; }
  // After Run: waits for the first handshake's outcome; true when it completed, false
  // when it failed or never took place.
  bool WaitForHandshake();

 private:
  void Main(const Script& script, bool handshake);
  // kLoopbackPort: waits for a connection or the destructor.
  bool AcceptConnection();
  int connection();
  void CloseConnection();
  void SetHandshake(bool completed);

  qelt::SslCtxPtr ctx_;
  std::unique_ptr<LoopbackListener> listener_;
  platform::UniqueFd wake_;  // an eventfd: the destructor stops the wait for a connection
  platform::UniqueFd gateway_end_;
  std::mutex mutex_;  // guards connection_, stopping_ and the handshake outcome
  std::condition_variable handshake_done_;
  platform::UniqueFd connection_;
  bool stopping_ = false;  // the destructor has begun
  int handshake_ = -1;     // -1: not yet; 0: failed or none; 1: completed
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace veld::testing
