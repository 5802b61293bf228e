// The business-hall relay on loopback: the workstation's end is a socket pair driven by
// the test, the business-hall server a TLS server script (the fake central server's TLS
// side), and HttpSessionThread in between, from the token check through the relay to the
// release of its record. Tokens are made by the workstation client's own code, so the
// two sides are held to the same 48 bytes.
#include "hall/http_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/address_table.h"
#include "hall/http_io.h"
#include "hall/http_session.h"
#include "hall/http_token.h"
#include "support/fake_central_server.h"
#include "support/test_identity.h"
#include "support/transport_fixture.h"
#include "veldclient/logon_crypto.h"

namespace veld::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPeerAddress[] = "127.0.0.1";
constexpr char kPeerPort[] = "40001";

struct Key {
  uint8_t bytes[16];
};

const Key kOperatorKey = {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xff, 0xfe, 0x20, 0x00, 0x41, 0x42}};
const Key kZeroKey = {};

// A 48-byte token as the workstation client makes it.
std::string Token(const char* user, const std::string& session_id, const Key& key,
                  const char* port = kPeerPort) {
  return client::MakeHttpToken(user, session_id, kPeerAddress, port, key.bytes);
}

// Reads from `fd` until the peer closes or `seconds` pass; *closed tells which.
std::string ReadToEnd(int fd, int seconds, bool* closed) {
  std::string out;
  *closed = false;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool SendAll(int fd, const std::string& bytes) {
  return HttpSockSendAll(fd, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

class HttpRelayTest : public TransportTest {
 protected:
  HttpRelayTest() : client_ctx_(TestIdentity::Get().GatewayClientContext()) {
    signal(SIGPIPE, SIG_IGN);
    gateway_.hSslCtx = client_ctx_.get();
    gateway_.GateConfig.HttpTokenTimeout = 2;
    auto key = registry_->CreateKey();
    key->SetString("KestraIp", "127.0.0.1");
    key->SetDword("NetType", kNetDdn);
    // A workstation that logged in and logged on at the server, and sessions that may
    // not open the relay: at logon, at the challenge, on the fast-FTP port, ended.
    AddSession("OP01    ", "SID00042", kOperatorKey, kSslLinked, kKindOperator);
    AddSession("OP02    ", "", kZeroKey, kSslLinked, kKindOperator);
    AddSession("OP03    ", "", kZeroKey, kSslNew, kKindOperator);
    AddSession("FTP1    ", "SID00044", kOperatorKey, kSslLinked, kKindFastFtp);
    AddSession("OP05    ", "SID00045", kOperatorKey, kSslWait, kKindOperator);
  }
  ~HttpRelayTest() override {
    if (thread_.joinable()) {
      TellToEnd();
      client_.Reset();
      thread_.join();
    }
    for (SessionRecord* s : sessions_) delete s;
    ReleaseAddrList(&gateway_.PtrHttpServerList);
  }

  void AddSession(const char* user, const char* session_id, const Key& key, SslStatus status,
                  int kind) {
    auto* s = new SessionRecord;
    memcpy(s->user_code, user, 8);
    snprintf(s->session_id, sizeof s->session_id, "%s", session_id);
    memcpy(s->session_key, key.bytes, 16);
    s->ssl_status = status;
    s->kind = kind;
    sessions_.push_back(s);
    std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
    gateway_.PtrThreadList.AddHead(s);
  }

  void AddHallServer(uint16_t port) {
    auto* entry = new ServerAddress{};
    snprintf(entry->host, sizeof entry->host, "127.0.0.1");
    entry->port = port;
    std::lock_guard<std::mutex> guard(gateway_.addrTableLock);
    gateway_.PtrHttpServerList.AddHead(entry);
  }

  // A record on a socket pair, as the accept loop makes it; the test keeps the other end.
  HttpSessionRecord* NewRecord() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = platform::UniqueFd(fds[1]);
    auto* record = new HttpSessionRecord;
    record->client_socket = fds[0];
    snprintf(record->peer_address, sizeof record->peer_address, "%s", kPeerAddress);
    snprintf(record->peer_port, sizeof record->peer_port, "%s", kPeerPort);
    return record;
  }

  // Starts the relay thread on a new record in the HTTP table.
  void Start() {
    HttpSessionRecord* record = NewRecord();
    {
      std::lock_guard<std::mutex> guard(gateway_.httpTableLock);
      gateway_.PtrHttpList.AddHead(record);
    }
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    thread_ = std::thread([this, record, done] {
      HttpSessionThread(gateway_, record);
      done->set_value();
    });
  }

  // Tells the records in the HTTP table to end, under the table lock as EndHttpSession
  // does: a record is released only after its thread took it out of the table.
  void TellToEnd() {
    std::lock_guard<std::mutex> guard(gateway_.httpTableLock);
    for (HttpSessionRecord* r : gateway_.PtrHttpList) {
      r->state = kSslWait;
      r->end_requested = true;
    }
  }

  // True when the thread ended within `seconds`; it has then released its record.
  bool Ended(int seconds) {
    if (ended_.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return false;
    thread_.join();
    std::lock_guard<std::mutex> guard(gateway_.httpTableLock);
    return gateway_.PtrHttpList.GetCount() == 0;
  }

  // How often the gateway log holds `utf8_text`.
  int Count(const char* utf8_text) const {
    const std::string log = LogText(), what = platform::Utf8ToGbk(utf8_text);
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  qelt::SslCtxPtr client_ctx_;
  std::vector<SessionRecord*> sessions_;
  platform::UniqueFd client_;
  std::thread thread_;
  std::future<void> ended_;
};

// ------------------------------------------------------------------------- the token

struct TokenCase {
  const char* name;
  std::string token;
  int expected;
};

TEST_F(HttpRelayTest, TokenOpensOnlyForALoggedOnSessionAndThisConnection) {
  const std::string good = Token("OP01", "SID00042", kOperatorKey);
  std::string other_digest = good;
  other_digest[47] = other_digest[47] == '0' ? '1' : '0';
  const TokenCase cases[] = {
      {"valid", good, 1},
      {"made for another port", Token("OP01", "SID00042", kOperatorKey, "40002"), 0},
      {"digest changed", other_digest, 0},
      {"other session id", Token("OP01", "SID00043", kOperatorKey), 0},
      {"other user", Token("OP09", "SID00042", kOperatorKey), 0},
      // Before the server logon the session id is empty and anyone can compute a digest
      // over a key of zeros: none of these may pass.
      {"at the server logon", Token("OP02", std::string(8, '\0'), kZeroKey), 0},
      {"at the server logon, spaces", Token("OP02", "", kZeroKey), 0},
      {"at the challenge", Token("OP03", std::string(8, '\0'), kZeroKey), 0},
      {"fast-FTP connection", Token("FTP1", "SID00044", kOperatorKey), 0},
      {"ended session", Token("OP05", "SID00045", kOperatorKey), 0},
  };
  for (const TokenCase& c : cases) {
    std::unique_ptr<HttpSessionRecord> record(NewRecord());
    ASSERT_TRUE(SendAll(client_.get(), c.token));
    EXPECT_EQ(CheckHttpToken(gateway_, *record), c.expected) << c.name;
    close(record->client_socket);
  }
}

TEST_F(HttpRelayTest, TokenIsCollectedAcrossReadsAndExtraBytesStayForTheRelay) {
  std::unique_ptr<HttpSessionRecord> record(NewRecord());
  const std::string token = Token("OP01", "SID00042", kOperatorKey);
  ASSERT_TRUE(SendAll(client_.get(), token.substr(0, 1)));
  auto result = std::async(std::launch::async, [&] { return CheckHttpToken(gateway_, *record); });
  ASSERT_TRUE(SendAll(client_.get(), token.substr(1, 20)));
  ASSERT_TRUE(SendAll(client_.get(), token.substr(21) + "GET /"));
  EXPECT_EQ(result.get(), 1);
  char rest[8] = {};
  EXPECT_EQ(recv(record->client_socket, rest, sizeof rest, MSG_DONTWAIT), 5);
  EXPECT_STREQ(rest, "GET /");
  close(record->client_socket);
}

TEST_F(HttpRelayTest, ShortOrSilentTokenFailsAtTheTimeOutOrAtTheClose) {
  struct Case {
    const char* name;
    size_t bytes;  // sent before waiting
    bool close_after;
    bool expect_timeout;
  };
  const Case cases[] = {{"silent", 0, false, true},
                        {"47 bytes, then silent", 47, false, true},
                        {"47 bytes, then closed", 47, true, false},
                        {"nothing, closed", 0, true, false}};
  gateway_.GateConfig.HttpTokenTimeout = 1;
  const std::string token = Token("OP01", "SID00042", kOperatorKey);
  for (const Case& c : cases) {
    std::unique_ptr<HttpSessionRecord> record(NewRecord());
    if (c.bytes > 0) {
      ASSERT_TRUE(SendAll(client_.get(), token.substr(0, c.bytes)));
    }
    if (c.close_after) client_.Reset();
    const auto start = Clock::now();
    EXPECT_EQ(CheckHttpToken(gateway_, *record), 0) << c.name;
    const auto took = Clock::now() - start;
    if (c.expect_timeout) {
      EXPECT_GE(took, std::chrono::milliseconds(900)) << c.name;
      EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(900)) << c.name;
    }
    close(record->client_socket);
  }
}

TEST_F(HttpRelayTest, EndRequestStopsTheTokenWait) {
  gateway_.GateConfig.HttpTokenTimeout = 60;
  std::unique_ptr<HttpSessionRecord> record(NewRecord());
  auto result = std::async(std::launch::async, [&] { return CheckHttpToken(gateway_, *record); });
  record->end_requested = true;
  ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  close(record->client_socket);
}

TEST(HttpToken, DigestCoversPaddedAddressPortAndKey) {
  // The same text the workstation hashes: "%-24s%-6s" and the 16 key bytes.
  const std::string token =
      client::MakeHttpToken("OP01", "SID00042", "10.1.2.3", "5", kOperatorKey.bytes);
  EXPECT_EQ(HttpTokenDigest("10.1.2.3", "5", kOperatorKey.bytes), token.substr(16));
  EXPECT_NE(HttpTokenDigest("10.1.2.3", "6", kOperatorKey.bytes), token.substr(16));
}

// ------------------------------------------------------------------------- the relay

// A business-hall server script: reads `request` bytes, then answers `answer` in pieces
// and ends the TLS session cleanly (or drops the connection when `drop`).
FakeCentralServer::Script Answering(size_t request, const std::string& answer, bool drop,
                                    std::string* got) {
  return [=](FakeCentralServer::Link& link) {
    *got = link.Read(request);
    for (size_t at = 0; at < answer.size(); at += 5000) {
      if (!link.Send(answer.substr(at, 5000))) return;
    }
    if (drop) {
      link.Close();
    } else {
      link.Shutdown();
    }
  };
}

TEST_F(HttpRelayTest, RelaysBothWaysByteForByteAndReleasesTheRecord) {
  const std::string upload = Payload(200 * 1024, 3);
  const std::string page = Payload(1024 * 1024 + 17, 4);
  std::string got;
  FakeCentralServer server(FakeCentralServer::kLoopbackPort);
  server.Run(Answering(upload.size(), page, false, &got));
  AddHallServer(server.port());
  Start();
  ASSERT_TRUE(SendAll(client_.get(), Token("OP01", "SID00042", kOperatorKey) + upload));
  bool closed = false;
  const std::string received = ReadToEnd(client_.get(), 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(received == page) << received.size() << " of " << page.size();
  server.Join();
  EXPECT_TRUE(got == upload) << got.size() << " of " << upload.size();
  ASSERT_TRUE(Ended(5));
  EXPECT_TRUE(Logged("HTTP Da_ssl_Connect !")) << LogText();
  EXPECT_TRUE(Logged("HTTP ssl_Connect OK!"));
  EXPECT_TRUE(Logged(":ssl sock active close!"));
  EXPECT_TRUE(Logged("removefromhttpthread table is ok!"));
}

TEST_F(HttpRelayTest, ServerDroppingMidBodyEndsTheRelay) {
  const std::string part = Payload(100 * 1024, 5);
  std::string got;
  FakeCentralServer server(FakeCentralServer::kLoopbackPort);
  server.Run(Answering(5, part, true, &got));
  AddHallServer(server.port());
  Start();
  ASSERT_TRUE(SendAll(client_.get(), Token("OP01", "SID00042", kOperatorKey) + "GET /"));
  bool closed = false;
  const std::string received = ReadToEnd(client_.get(), 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(received == part) << received.size();  // what came before the drop, intact
  ASSERT_TRUE(Ended(5));
  EXPECT_TRUE(Logged(":ssl sock active close!") || Logged(":ssl sock recv data error:"))
      << LogText();
}

TEST_F(HttpRelayTest, ClientClosingEndsTheRelayAndTheServerLink) {
  FakeCentralServer server(FakeCentralServer::kLoopbackPort);
  server.Run([](FakeCentralServer::Link& link) { link.WaitForClose(); });
  AddHallServer(server.port());
  Start();
  ASSERT_TRUE(SendAll(client_.get(), Token("OP01", "SID00042", kOperatorKey)));
  ASSERT_TRUE(server.WaitForHandshake());
  client_.Reset();
  ASSERT_TRUE(Ended(5));
  server.Join();  // the gateway closed its end of the TLS link
  EXPECT_TRUE(Logged(": recv clt socket data, clt active close socket!")) << LogText();
}

TEST_F(HttpRelayTest, EndRequestEndsAnIdleRelayWithinItsWait) {
  FakeCentralServer server(FakeCentralServer::kLoopbackPort);
  server.Run([](FakeCentralServer::Link& link) { link.WaitForClose(); });
  AddHallServer(server.port());
  Start();
  ASSERT_TRUE(SendAll(client_.get(), Token("OP01", "SID00042", kOperatorKey)));
  ASSERT_TRUE(server.WaitForHandshake());
  // As EndHttpSession does (the relay thread may not have marked the record linked yet:
  // it then stays told to end).
  TellToEnd();
  ASSERT_TRUE(Ended(3));
  // Within the wait, or at once when something (a session ticket) arrives meanwhile.
  EXPECT_TRUE(Logged("End HTTP Thread is Happend!") ||
              Logged("End HTTP Thread is Happend and readfds is signaled!"))
      << LogText();
  bool closed = false;
  ReadToEnd(client_.get(), 2, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(HttpRelayTest, BadTokenClosesWithoutReachingAServer) {
  FakeCentralServer server(FakeCentralServer::kLoopbackPort);
  server.Run([](FakeCentralServer::Link&) {});
  AddHallServer(server.port());
  Start();
  ASSERT_TRUE(SendAll(client_.get(), Token("OP01", "SID00042", kOperatorKey, "40002")));
  bool closed = false;
  EXPECT_EQ(ReadToEnd(client_.get(), 5, &closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(Ended(5));
  EXPECT_FALSE(server.connected());
  EXPECT_TRUE(Logged("check client http token error!"));
}

TEST_F(HttpRelayTest, UnreachableOrRefusingServerClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<uint16_t()> server;  // the port to list; 0: none listed
  };
  LoopbackListener plain;  // takes the connection and closes it: no TLS
  std::thread closer([&plain] { plain.Accept(10000).Reset(); });
  const Case cases[] = {
      {"empty server list", [] { return uint16_t{0}; }},
      {"nothing listening", [] { return FreePort(); }},
      {"plain TCP listener", [&plain] { return plain.port(); }},
  };
  for (const Case& c : cases) {
    ReleaseAddrList(&gateway_.PtrHttpServerList);
    if (const uint16_t port = c.server(); port != 0) AddHallServer(port);
    Start();
    ASSERT_TRUE(SendAll(client_.get(), Token("OP01", "SID00042", kOperatorKey))) << c.name;
    bool closed = false;
    EXPECT_EQ(ReadToEnd(client_.get(), 15, &closed), "") << c.name;
    EXPECT_TRUE(closed) << c.name;
    ASSERT_TRUE(Ended(5)) << c.name;
  }
  closer.join();
  EXPECT_EQ(Count("Create http Ssl error!"), 3) << LogText();
  EXPECT_TRUE(Logged("HTTP SSL_connect() return")) << LogText();
}

// ------------------------------------------------------------------------- the plain side

TEST(HttpSocketIo, ResultsFollowOneScheme) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  platform::UniqueFd a(fds[0]), b(fds[1]);
  char buf[16];
  EXPECT_EQ(HttpSockRecv(-1, buf, 16), -3);
  EXPECT_EQ(HttpSockRecv(a.get(), nullptr, 16), -3);
  EXPECT_EQ(HttpSockRecv(a.get(), buf, 0), -3);
  EXPECT_EQ(HttpSockSendAll(a.get(), nullptr, 4), -2);
  EXPECT_EQ(HttpSockSendAll(a.get(), "abcd", 0), -2);
  EXPECT_EQ(HttpSockRecv(a.get(), buf, 16), 0);  // nothing now
  EXPECT_EQ(HttpSockSendAll(b.get(), "abcd", 4), 4);
  EXPECT_EQ(HttpSockRecv(a.get(), buf, 16), 4);
  b.Reset();
  EXPECT_EQ(HttpSockRecv(a.get(), buf, 16), -1);  // the peer closed
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(HttpSockSendAll(a.get(), "abcd", 4), -1);
}

TEST(HttpSocketIo, SendToAPeerThatDoesNotReadGivesUpWhenTold) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  platform::UniqueFd a(fds[0]), b(fds[1]);
  std::atomic<bool> give_up{false};
  const std::string big(8 * 1024 * 1024, 'x');
  auto result = std::async(std::launch::async, [&] {
    return HttpSockSendAll(a.get(), big.data(), static_cast<int>(big.size()), &give_up);
  });
  give_up = true;
  ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(result.get(), -ECANCELED);
}

}  // namespace
}  // namespace veld::testing
