// The fast-FTP thread on loopback: a client driven by the test on one end of a socket
// pair, a plain fast-FTP server (a loopback listener) on the other, and the thread in
// between: relay both ways (replies that would be verified on an ordinary session go
// through unverified), the connect failures the client is told about, a client that
// sends garbage, a server that breaks off a frame, and the end requests of a shutdown.
#include "fastftp/fast_ftp_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fast_ftp_test_frames.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "support/transport_fixture.h"
#include "wire/frame_prefix.h"

namespace veld::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kReadLimitSeconds = 20;

void SetReadLimit(int fd) {
  timeval limit{kReadLimitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Exactly `n` bytes, or fewer when the peer closed or the read limit passed.
std::string ReadBytes(int fd, size_t n) {
  std::string bytes(n, '\0');
  size_t at = 0;
  while (at < n) {
    const ssize_t got = recv(fd, bytes.data() + at, n - at, 0);
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  bytes.resize(at);
  return bytes;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// True when the peer has closed: a read returns end of stream (not the read limit).
bool PeerClosed(int fd) {
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

// How often the gateway log holds `utf8_text`.
int Count(const std::string& log, const char* utf8_text) {
  const std::string what = platform::Utf8ToGbk(utf8_text);
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

std::string Head(const char* type) { return std::string(type) + std::string(126, ' '); }

// A reply "41" that says it is signed: SigFlag '1', `data`, then 128 signature bytes.
std::string SignedReply(const std::string& data) {
  AnsHead head{};
  snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "KESTRA");
  snprintf(head.ServiceName, sizeof head.ServiceName, "FTP_A_BULLET");
  snprintf(head.RetCode, sizeof head.RetCode, "0000");
  snprintf(head.DataSize, sizeof head.DataSize, "%09zu", data.size());
  head.SigFlag = '1';
  std::string bytes(kMsgHeadLen - 2, ' ');
  EncodeRecord(head, kAnsHeadOut, bytes.data(), bytes.size());
  return "41" + bytes + data + Pattern(kSigLen, 9);
}

class FastFtpThreadTest : public TransportTest {
 protected:
  FastFtpThreadTest() {
    auto key = registry_->CreateKey();
    key->SetDword("NetType", kNetDdn);
    address_.port = listener_.port();
    snprintf(address_.host, sizeof address_.host, "127.0.0.1");
  }
  ~FastFtpThreadTest() override {
    client_.Reset();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(gateway_.addrTableLock);
    gateway_.FastFtpAddrList.RemoveAll(0);
  }

  // Starts the thread on a socket pair as the accept loop does; the fast-FTP list holds
  // the listener's address when `listed`.
  void Start(bool listed = true) {
    if (listed) {
      std::lock_guard<std::mutex> hold(gateway_.addrTableLock);
      gateway_.FastFtpAddrList.AddHead(&address_);
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = platform::UniqueFd(fds[1]);
    SetReadLimit(client_.get());
    session_ = new SessionRecord;
    session_->kind = kKindFastFtp;
    session_->client_socket = fds[0];
    {
      std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
      gateway_.PtrThreadList.AddHead(session_);
    }
    thread_ = std::thread([this] { FastFtpThread(gateway_, session_); });
  }

  // The server's end once the thread has connected.
  void AcceptServer() {
    server_ = listener_.Accept(10000);
    ASSERT_TRUE(server_.valid());
    SetReadLimit(server_.get());
  }

  // One server frame as the server receives it, expanded (the prefix keeps the ZipFlag it
  // came with); "" when none came.
  std::string ServerReceives() {
    std::string frame = ReadBytes(server_.get(), kSslHeadLen);
    if (frame.size() != kSslHeadLen) return "";
    SslHead head{};
    DecodeRecord(frame.data(), kSslHeadLen, kSslHeadIn, &head);
    frame += ReadBytes(server_.get(), WireSize32(head.PkgSize));
    auto buffer = NewBuffer();
    Fill(*buffer, frame);
    if (TransFromKestra(*buffer, 1u << 30) != 1) return "";
    return Content(*buffer);
  }

  // One client frame as the client receives it; "" when none came.
  std::string ClientReceives() {
    std::string frame = ReadBytes(client_.get(), kTxbLen);
    if (frame.size() != kTxbLen) return "";
    TxbHead head{};
    DecodeRecord(frame.data(), kTxbLen, kTxbHeadIn, &head);
    return frame + ReadBytes(client_.get(), WireSize32(head.PkgSize));
  }

  // Waits for the thread; true when it ended within `seconds`.
  bool Ends(int seconds) {
    const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < until) {
      {
        std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
        if (gateway_.PtrThreadList.GetCount() == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
    return gateway_.PtrThreadList.GetCount() == 0;
  }

  LoopbackListener listener_;
  ServerAddress address_{};
  platform::UniqueFd client_;
  platform::UniqueFd server_;
  SessionRecord* session_ = nullptr;
  std::thread thread_;
};

TEST_F(FastFtpThreadTest, RelaysFramesBothWaysUntilTheClientCloses) {
  Start();
  AcceptServer();
  // Client frames reach the server as server frames, packed by size on the way.
  const std::string requests[] = {Head("40") + "small", Head("40") + Pattern(50000)};
  for (const std::string& payload : requests) {
    ASSERT_TRUE(SendAll(client_.get(), ClientFrame(payload)));
    const std::string got = ServerReceives();
    ASSERT_EQ(got.size(), kSslHeadLen + payload.size()) << LogText();
    EXPECT_TRUE(got.compare(kSslHeadLen, std::string::npos, payload) == 0);
  }
  {
    std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
    EXPECT_STREQ(session_->user_code, "fast_ftp");
    EXPECT_STREQ(session_->request_time, "20260504100000");
  }
  // Replies reach the client plain and whole with the blank filler, a packed one
  // expanded; a signed one as it came, since this link has no server certificate to
  // verify it with.
  struct Reply {
    std::string payload;
    bool packed;
  };
  const Reply replies[] = {{Head("41") + "unsigned", false},
                           {SignedReply("0123456789"), false},
                           {Head("56") + Pattern(100000, 3), true},
                           {Head("42") + Pattern(9000, 4), true}};
  for (const Reply& r : replies) {
    const std::string frame =
        r.packed ? PackedServerFrame(log(), temp_dir(), r.payload) : ServerFrame(r.payload);
    ASSERT_TRUE(SendAll(server_.get(), frame));
    const std::string got = ClientReceives();
    ASSERT_EQ(got.size(), kTxbLen + r.payload.size()) << LogText();
    TxbHead head{};
    DecodeRecord(got.data(), kTxbLen, kTxbHeadIn, &head);
    EXPECT_EQ(WireSize32(head.OrgSize), r.payload.size());
    EXPECT_EQ(std::string(head.TxbFiller, 8), "        ");
    EXPECT_TRUE(got.compare(kTxbLen, std::string::npos, r.payload) == 0);
  }
  client_.Reset();
  ASSERT_TRUE(Ends(10));
  EXPECT_TRUE(PeerClosed(server_.get()));
  EXPECT_TRUE(Logged("removefromthread table is ok!"));
}

TEST_F(FastFtpThreadTest, ConnectFailuresReachTheClientAsTheConnectText) {
  struct Case {
    const char* name;
    bool listed;  // the list holds an address where nothing listens
    const char* text;
  };
  const Case cases[] = {
      {"nothing_listening", true, "连接登记公司地址: 127.0.0.1 失败!请与网关管理员联系!"},
      // The single KestraIp address (here a listener) serves the TLS sessions: an empty
      // fast-FTP list never falls back to it.
      {"empty_list", false, "连接登记公司地址:  失败!请与网关管理员联系!"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener single;
    registry_->CreateKey()->SetString("KestraIp", "127.0.0.1");
    registry_->CreateKey()->SetDword("KestraPort", single.port());
    address_.port = FreePort();
    Start(c.listed);
    // The client sends at once, as this channel has no greeting: the text must still reach
    // it, and the link must end without a reset.
    ASSERT_TRUE(SendAll(client_.get(), ClientFrame(Head("40") + "early")));
    const std::string reply = ClientReceives();
    ASSERT_EQ(reply.size(), kTxbLen + kMsgHeadLen) << LogText();
    EXPECT_EQ(reply.substr(kTxbLen, 2), "E1");
    CliLogonAns answer{};
    DecodeRecord(reply.data() + kTxbLen + 2, kCliLogonAnsLen, kCliLogonAnsIn, &answer);
    EXPECT_EQ(answer.Result, 'F');
    EXPECT_EQ(platform::GbkToUtf8(answer.Message).find(c.text), 0u) << answer.Message;
    EXPECT_TRUE(PeerClosed(client_.get()));
    const auto closed = SteadyClock::now();
    client_.Reset();
    ASSERT_TRUE(Ends(10));
    thread_.join();
    // The gateway's linger ends with the client's close, not at its time limit.
    EXPECT_LT(SteadyClock::now() - closed, std::chrono::seconds(1));
    EXPECT_EQ(Count(LogText(), "faster ftp create connection failed!"), ++failures);
    EXPECT_FALSE(single.Accept(0).valid());
    std::lock_guard<std::mutex> hold(gateway_.addrTableLock);
    gateway_.FastFtpAddrList.RemoveAll(0);
  }
}

TEST_F(FastFtpThreadTest, ClientGarbageEndsTheSessionAndItsServerLink) {
  struct Case {
    const char* name;
    std::string bytes;  // sent, then the client keeps its end open or closes it
    bool close;
    const char* log_line;
  };
  gateway_.GateConfig.MaxFrameSize = 1u << 20;
  TxbHead huge{static_cast<int32_t>((1u << 20) + 1), '0', 128, "        "};
  std::string huge_prefix(kTxbLen, '\0');
  EncodeRecord(huge, kTxbHeadOut, huge_prefix.data(), kTxbLen);
  const Case cases[] = {
      {"prefix_announcing_too_much", huge_prefix, false,
       "communication:des recv PkgSize=1048577 > MaxFrameSize=1048576"},
      {"broken_off_prefix", ClientFrame(Head("40")).substr(0, 10), true,
       "communication:des recv ret=0!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    AcceptServer();
    ASSERT_TRUE(SendAll(client_.get(), c.bytes));
    if (c.close) shutdown(client_.get(), SHUT_WR);
    ASSERT_TRUE(Ends(10));
    thread_.join();
    EXPECT_TRUE(PeerClosed(server_.get()));
    EXPECT_TRUE(PeerClosed(client_.get()));
    EXPECT_TRUE(Logged(c.log_line)) << LogText();
    std::lock_guard<std::mutex> hold(gateway_.addrTableLock);
    gateway_.FastFtpAddrList.RemoveAll(0);
  }
}

TEST_F(FastFtpThreadTest, ServerClosingInsideAFrameEndsTheSessionAtOnce) {
  Start();
  AcceptServer();
  const std::string frame = ServerFrame(Head("41") + Pattern(3000));
  ASSERT_TRUE(SendAll(server_.get(), frame.substr(0, 1000)));
  const auto start = SteadyClock::now();
  server_.Reset();
  ASSERT_TRUE(Ends(5));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(PeerClosed(client_.get()));
  EXPECT_TRUE(Logged("faster ftp socket recv ret=0 err=0!"));
}

TEST_F(FastFtpThreadTest, EndRequestsEndAnIdleSession) {
  struct Case {
    const char* name;
    void (*request)(Gateway& g, SessionRecord& s);
    int within_seconds;
  };
  const Case cases[] = {
      // EndSession: noticed at the next time-out of the wait.
      {"end_session", [](Gateway&, SessionRecord& s) { s.ssl_status = kSslWait; },
       kFastFtpWaitMs / 1000 + 3},
      // The gateway stopping wakes the wait at once.
      {"gateway_stopping", [](Gateway& g, SessionRecord&) { g.hServerStopEvent.Set(); }, 3},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    AcceptServer();
    // Linked: a frame went through.
    ASSERT_TRUE(SendAll(client_.get(), ClientFrame(Head("40"))));
    ASSERT_FALSE(ServerReceives().empty());
    {
      std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
      c.request(gateway_, *session_);
    }
    ASSERT_TRUE(Ends(c.within_seconds));
    thread_.join();
    EXPECT_TRUE(PeerClosed(client_.get()));
    EXPECT_TRUE(PeerClosed(server_.get()));
    EXPECT_EQ(Count(LogText(), "End Faster_Ftp Thread is Happend!"), ++ended);
    std::lock_guard<std::mutex> hold(gateway_.addrTableLock);
    gateway_.FastFtpAddrList.RemoveAll(0);
  }
}

}  // namespace
}  // namespace veld::testing
