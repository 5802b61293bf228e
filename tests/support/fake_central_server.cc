/*
 * Runs a TLS server for one gateway connection on a thread of its own. The constructor builds the
 * SSL context from ServerTls and sets up the transport: a loopback listener plus an eventfd that
 * the destructor writes to end the accept wait, a socket pair whose other end the test takes, or a
 * socket the test accepted. Main accepts when needed, optionally performs the handshake and
 * publishes its outcome under mutex_ for WaitForHandshake, runs the script through a Link, and
 * closes the connection. The destructor marks stopping_ and shuts the socket down under the same
 * mutex, so a blocked script returns and the thread can be joined.
 */
#include "support/fake_central_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/test_identity.h"
#include "wire/frame_prefix.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"

namespace veld::testing {

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = platform::NewTcpSocket();
  // Port 0 lets the kernel choose a free port; LocalPort reads it back so tests can give it to the
  // gateway.
  EXPECT_EQ(platform::BindIpv4(fd_.get(), "127.0.0.1", 0), 0);
  EXPECT_EQ(platform::Listen(fd_.get(), backlog), 0);
  port_ = platform::LocalPort(fd_.get());
}

platform::UniqueFd LoopbackListener::Accept(int timeout_ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  // poll returns 0 on timeout and -1 on error, and both give an invalid fd instead of blocking in
  // accept4.
  if (poll(&p, 1, timeout_ms) != 1) return platform::UniqueFd();
  return platform::UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::string ServerFrame(const std::string& payload) {
  std::string prefix(kSslHeadLen, '\0');
  // The prefix declares the payload size, so the frame is kSslHeadLen + payload.size() bytes.
  EXPECT_EQ(EncodeRecord(PlainSslHead(static_cast<int64_t>(payload.size())), kSslHeadOut,
                         prefix.data(), kSslHeadLen),
            1);
  return prefix + payload;
}

std::string ServerFrame(const char* type, const std::string& head, const std::string& data) {
  std::string header = head;
  // The header is cut or padded with spaces so that the kMsgTypeLen bytes taken from `type` plus
  // the header fill kMsgHeadLen.
  header.resize(kMsgHeadLen - kMsgTypeLen, ' ');
  return ServerFrame(std::string(type, kMsgTypeLen) + header + data);
}

namespace {

qelt::SslCtxPtr ServerContext(const ServerTls& tls) {
  qelt::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_security_level(ctx.get(), tls.security_level);
  if (tls.max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), tls.max_version);
  // Certificate source: PEM files when cert_file is set, otherwise tls.cert and tls.key, with the
  // test identity used only when tls.cert is null.
  if (!tls.cert_file.empty()) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), tls.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM), 1);
  } else {
    const TestIdentity* identity = tls.cert == nullptr ? &TestIdentity::Get() : nullptr;
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), identity ? identity->server_cert() : tls.cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), identity ? identity->server_key() : tls.key), 1);
  }
  if (tls.client_ca != nullptr || !tls.client_ca_file.empty()) {
    if (tls.client_ca != nullptr) {
      EXPECT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), tls.client_ca), 1);
    } else {
      EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), tls.client_ca_file.c_str(), nullptr), 1);
    }
    // Set only when a client CA was given; FAIL_IF_NO_PEER_CERT makes the handshake fail when the
    // gateway presents no certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

}  // namespace

// ------------------------------------------------------------------------------ Link

bool FakeCentralServer::Link::Handshake() {
  // Each call makes a fresh SSL object on the current connection and drops the previous one
  // without a close notification.
  ssl_.reset(SSL_new(server_.ctx_.get()));
  SSL_set_fd(ssl_.get(), server_.connection());
  return SSL_accept(ssl_.get()) == 1;
}

bool FakeCentralServer::Link::Send(const std::string& bytes) {
  return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

std::string FakeCentralServer::Link::Recv() {
  // The prefix is read and decoded first, then the payload size it declares; for a declared 40
  // bytes the result is kSslHeadLen + 40 bytes. A short read or a bad prefix yields "", which
  // Serve treats as the end of the link.
  std::string frame = Read(kSslHeadLen);
  if (frame.size() != kSslHeadLen) return "";
  SslHead head{};
  if (DecodeRecord(frame.data(), kSslHeadLen, kSslHeadIn, &head) != 1) return "";
  const size_t size = WireSize32(head.PkgSize);
  const std::string rest = Read(size);
  return rest.size() == size ? frame + rest : "";
}

std::string FakeCentralServer::Link::Read(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // SSL_read may return fewer bytes than asked, so the loop continues until `n` bytes arrive or
    // a close or error (<= 0) ends it.
    const int r = SSL_read(ssl_.get(), out.data() + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void FakeCentralServer::Link::WaitForClose() {
  char bytes[4096];
  // Ends on the gateway's close notification, a closed socket, or the destructor's shutdown of the
  // socket.
  while (SSL_read(ssl_.get(), bytes, sizeof bytes) > 0) {
  }
}

void FakeCentralServer::Link::Shutdown() { SSL_shutdown(ssl_.get()); }

void FakeCentralServer::Link::Close() { server_.CloseConnection(); }

// ------------------------------------------------------------------------- the server

FakeCentralServer::FakeCentralServer(Transport transport, const ServerTls& tls)
    : ctx_(ServerContext(tls)) {
  if (transport == kLoopbackPort) {
    // Only this transport needs the eventfd; the other transports already have a socket that the
    // destructor can shut down.
    listener_ = std::make_unique<LoopbackListener>(4);
    wake_ = platform::UniqueFd(eventfd(0, EFD_CLOEXEC));
    EXPECT_TRUE(wake_.valid());
    return;
  }
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  gateway_end_ = platform::UniqueFd(fds[0]);
  // fds[1] is the server's end, and it counts as connected at once because nothing is accepted.
  connection_ = platform::UniqueFd(fds[1]);
  connected_ = true;
}

FakeCentralServer::FakeCentralServer(platform::UniqueFd accepted, const ServerTls& tls)
    : ctx_(ServerContext(tls)), connection_(std::move(accepted)) {
  connected_ = true;
}

FakeCentralServer::~FakeCentralServer() {
  if (wake_.valid()) {
    const uint64_t one = 1;
    // Order: the eventfd first ends a wait in AcceptConnection; then stopping_ and shutdown under
    // the mutex make blocked TLS reads and writes return. Shutdown leaves the descriptor open for
    // the thread, which closes it itself. Join runs after the lock is released because the thread
    // takes the mutex to close.
    EXPECT_EQ(write(wake_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    if (connection_.valid()) shutdown(connection_.get(), SHUT_RDWR);
  }
  Join();
}

void FakeCentralServer::Run(Script script, bool handshake) {
  ASSERT_FALSE(thread_.joinable()) << "one script per server";
  // The script is moved into the lambda so it lives as long as the thread.
  thread_ = std::thread([this, script = std::move(script), handshake] { Main(script, handshake); });
}

void FakeCentralServer::Serve(Answer answer) {
  Run([answer = std::move(answer)](Link& link) {
    // Ends on "" from Recv, an empty answer or a failed send; Main then closes the connection.
    for (std::string frame = link.Recv(); !frame.empty(); frame = link.Recv()) {
      const std::string reply = answer(frame);
      if (reply.empty() || !link.Send(reply)) break;
    }
  });
}

void FakeCentralServer::Join() {
  if (thread_.joinable()) thread_.join();
}

bool FakeCentralServer::WaitForHandshake() {
  std::unique_lock<std::mutex> lock(mutex_);
  // No timeout: Main always calls SetHandshake(false) before ending, so this returns even when no
  // connection came or the handshake was skipped.
  handshake_done_.wait(lock, [this] { return handshake_ >= 0; });
  return handshake_ == 1;
}

void FakeCentralServer::Main(const Script& script, bool handshake) {
  // A gateway that has gone makes a write fail here instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask applies to this thread only.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // With no listener the connection already exists.
  if (listener_ == nullptr || AcceptConnection()) {
    Link link(*this);
    if (handshake) {
      const bool completed = link.Handshake();
      SetHandshake(completed);
      if (completed) script(link);
    } else {
      script(link);
    }
    // The SSL object is freed before its socket is closed.
    link.ssl_.reset();
  }
  CloseConnection();
  // This has an effect only when no outcome was stored yet, that is, when there was no accepted
  // connection or no handshake; a stored result is kept.
  SetHandshake(false);
  // Drops errors that failed handshakes or reads left in this thread's OpenSSL error queue.
  ERR_clear_error();
}

bool FakeCentralServer::AcceptConnection() {
  pollfd waits[2] = {{listener_->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  // A wake-up wins even when a connection is also pending, and a poll error also gives up.
  if (poll(waits, 2, -1) < 1 || (waits[1].revents & POLLIN) != 0) return false;
  platform::UniqueFd accepted(accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted.valid()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_) return false;  // too late: the destructor no longer sees this connection
  connection_ = std::move(accepted);
  connected_ = true;
  return true;
}

int FakeCentralServer::connection() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connection_.get();
}

void FakeCentralServer::CloseConnection() {
  std::lock_guard<std::mutex> guard(mutex_);
  connection_.Reset();
}

void FakeCentralServer::SetHandshake(bool completed) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the first outcome is stored, and waiters are notified after the lock is released.
    if (handshake_ >= 0) return;
    handshake_ = completed ? 1 : 0;
  }
  handshake_done_.notify_all();
}

}  // namespace veld::testing
