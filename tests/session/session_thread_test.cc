// The client session thread end to end on loopback: a client driven by the test (the
// challenge, the logon frame, encrypted frames) on one side, the fake central server
// (on a loopback port) on the other, and the thread in between through its states:
// refused login, unreachable server, server logon, relay both ways, logoff, end request.
#include "session/session_thread.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "config/permission_tables.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"
#include "qelt/digest.h"
#include "services/client_link.h"
#include "support/fake_central_server.h"
#include "support/test_identity.h"
#include "support/transport_fixture.h"
#include "wire/frame_prefix.h"
#include "wire/message_records.h"
#include "wire/txb_cipher.h"

namespace veld::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Body(const std::string& text) { return text + std::string(126 - text.size(), ' '); }

// The central server: takes one connection on a loopback port, answers the client logon,
// echoes business frames back with a mark, and ends the link after answering the logoff.
class Kestra {
 public:
  Kestra() {
    server_.Run([this](FakeCentralServer::Link& link) { Serve(link); });
  }
  uint16_t port() const { return server_.port(); }
  // What arrived, in order: the MSGTYPE and the first bytes of each frame's payload.
  std::string seen() {
    server_.Join();
    return seen_;
  }
  bool connected() const { return server_.connected(); }

 private:
  void Serve(FakeCentralServer::Link& link) {
    for (std::string frame = link.Recv(); !frame.empty(); frame = link.Recv()) {
      const std::string payload = frame.substr(kSslHeadLen);
      if (payload.size() < 2) break;
      const std::string type = payload.substr(0, 2);
      seen_ += "[" + payload.substr(0, std::min<size_t>(payload.size(), 40)) + "]";
      if (type == "10") {
        SrvLogonAns answer{};
        answer.Result = 'S';
        snprintf(answer.SessionId, sizeof answer.SessionId, "SID00042");
        std::string body(kSrvLogonAnsLen, ' ');
        EncodeRecord(answer, kSrvLogonAnsOut, body.data(), body.size());
        link.Send(ServerFrame("11" + body));
      } else if (type == "12") {
        link.Send(ServerFrame("13", ""));
        break;
      } else if (type == "43") {
        // Two replies whose TLS records cut the first one's prefix after 4 and 9 bytes
        // and carry the second one in the same record as the first one's end.
        const std::string first = ServerFrame("41" + payload.substr(2) + "-first");
        const std::string second = ServerFrame("41" + payload.substr(2) + "-second");
        link.Send(first.substr(0, 4));
        link.Send(first.substr(4, 5));
        link.Send(first.substr(9) + second);
      } else {
        link.Send(ServerFrame("41" + payload.substr(2) + "-echo"));
      }
    }
    link.Shutdown();
  }

  std::string seen_;
  FakeCentralServer server_{FakeCentralServer::kLoopbackPort};
};

class SessionThreadTest : public TransportTest {
 protected:
  SessionThreadTest() : client_ctx_(TestIdentity::Get().GatewayClientContext()) {
    signal(SIGPIPE, SIG_IGN);
    gateway_.hSslCtx = client_ctx_.get();
    gateway_.GateConfig.LoginTimeout = 5;
    gateway_.GateConfig.ResetTime = 0;
    memcpy(gateway_.szGateUser, "B001    ", 9);
    memcpy(gateway_.szGatePassword, "gatepw  ", 9);
    auto key = registry_->CreateKey();
    key->SetString("KestraIp", "127.0.0.1");
    key->SetDword("NetType", kNetDdn);
    auto* user = new UserRecord{};
    snprintf(user->UserCode, sizeof user->UserCode, "OP01    ");
    snprintf(user->GroupCode, sizeof user->GroupCode, "G1      ");
    snprintf(user->PasswordDigest, sizeof user->PasswordDigest, "%s",
             qelt::PasswordDigest("secret").c_str());
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    AddUser(gateway_.RightTableSet, user, 0);
  }
  ~SessionThreadTest() override {
    if (thread_.joinable()) thread_.join();
  }

  // Starts a session thread on a socket pair, as the accept loop does.
  void Start(uint16_t kestra_port) {
    registry_->CreateKey()->SetDword("KestraPort", kestra_port);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = platform::UniqueFd(fds[1]);
    session_ = new SessionRecord;
    session_->client_socket = fds[0];
    snprintf(session_->peer_address, sizeof session_->peer_address, "127.0.0.1");
    {
      std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
      gateway_.PtrThreadList.AddHead(session_);
    }
    thread_ = std::thread([this] { ClientSessionThread(gateway_, session_); });
  }
  // Waits for the thread; true when it ended within `seconds`.
  bool Ended(int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      {
        std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
        if (gateway_.PtrThreadList.GetCount() == 0) {
          thread_.join();
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The client's logon with `password`; derives the session key the gateway will use.
  void LogOn(const char* password) {
    char challenge[16];
    ASSERT_EQ(ReadAll(challenge, 16), 16u);
    const std::string stored = qelt::PasswordDigest(password);
    const std::string proof = qelt::HashHex(stored + std::string(challenge, 16));
    std::string payload = "E0OP01    " + proof + "VELD00011.00.00";
    payload.resize(128, ' ');
    SendPlain(payload);
    const std::string key_text = proof + "OP01    " + std::string(challenge, 16) + stored;
    uint32_t len = 32;
    uint8_t digest[32];
    ASSERT_EQ(
        qelt::QELT_HASH(1, key_text.data(), static_cast<uint32_t>(key_text.size()), digest, &len),
        1);
    memcpy(key_, digest, 16);
  }
  void SendPlain(const std::string& payload) {
    std::string frame(kTxbLen, ' ');
    const TxbHead head{ToField32(static_cast<uint32_t>(payload.size())), '0',
                       ToField32(static_cast<uint32_t>(payload.size())), "        "};
    EncodeRecord(head, kTxbHeadOut, frame.data(), kTxbLen);
    frame += payload;
    ASSERT_EQ(send(client_.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
  // Sends `payload` encrypted with the session key.
  void SendEncrypted(const std::string& payload) {
    auto buffer = NewBuffer();
    std::string frame(kTxbLen, ' ');
    const TxbHead head{ToField32(static_cast<uint32_t>(payload.size())), '0',
                       ToField32(static_cast<uint32_t>(payload.size())), "        "};
    EncodeRecord(head, kTxbHeadOut, frame.data(), kTxbLen);
    Fill(*buffer, frame + payload);
    ASSERT_EQ(EncryptTxb(*buffer, key_), 1);
    const std::string wire = Content(*buffer);
    ASSERT_EQ(send(client_.get(), wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));
  }
  // Reads one frame from the gateway and decrypts it; "" when the link ended first.
  std::string Receive(char* zip = nullptr) {
    std::string prefix(kTxbLen, '\0');
    if (ReadAll(prefix.data(), kTxbLen) != kTxbLen) return "";
    TxbHead head{};
    DecodeRecord(prefix.data(), kTxbLen, kTxbHeadIn, &head);
    std::string rest(WireSize32(head.PkgSize), '\0');
    if (ReadAll(rest.data(), rest.size()) != rest.size()) return "";
    auto buffer = NewBuffer();
    Fill(*buffer, prefix + rest);
    if (DecryptTxb(*buffer, key_) != 1) return "";
    if (zip != nullptr) *zip = head.ZipFlag;
    return Content(*buffer).substr(kTxbLen);
  }
  size_t ReadAll(char* into, size_t n) {
    size_t got = 0;
    pollfd p{client_.get(), POLLIN, 0};
    while (got < n && poll(&p, 1, 10000) == 1) {
      const ssize_t r = recv(client_.get(), into + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  qelt::SslCtxPtr client_ctx_;
  platform::UniqueFd client_;
  SessionRecord* session_ = nullptr;
  std::thread thread_;
  uint8_t key_[16] = {};
};

TEST_F(SessionThreadTest, RelaysBothWaysAndLogsOffWhenTheClientCloses) {
  Kestra kestra;
  Start(kestra.port());
  LogOn("secret");
  const std::string reply = Receive();
  ASSERT_GE(reply.size(), 3u);
  EXPECT_EQ(reply.substr(0, 3), "E1S");
  EXPECT_NE(reply.find("SID00042"), std::string::npos) << platform::GbkToUtf8(LogText());

  // A type outside the business checks goes through unchanged; the unsigned "41" comes
  // back through the reply path byte for byte.
  SendEncrypted("42" + Body("REQUEST") + "payload-bytes");
  char zip = 0;
  EXPECT_EQ(Receive(&zip), "41" + Body("REQUEST") + "payload-bytes-echo");
  EXPECT_EQ(zip, '0');

  client_.Reset();  // the client goes away
  ASSERT_TRUE(Ended(10));
  const std::string seen = kestra.seen();
  EXPECT_EQ(seen.substr(0, 3), "[10");
  EXPECT_NE(seen.find("[42REQUEST"), std::string::npos);
  // The logoff: gate user, the session's user code and the fixed password text.
  EXPECT_NE(seen.find("[12B001    OP01    T39817**"), std::string::npos) << seen;
  EXPECT_TRUE(Logged("removefromthread table is ok!"));
}

// However the server's TLS records cut its frames, each reaches the client whole and in
// order: a prefix split across records, and a frame that is already inside the TLS link
// when the one before it has been read.
TEST_F(SessionThreadTest, ServerFramesCutAnyWayByTlsRecordsArriveWhole) {
  Kestra kestra;
  Start(kestra.port());
  LogOn("secret");
  ASSERT_EQ(Receive().substr(0, 3), "E1S");
  for (int round = 0; round < 3; ++round) {
    SendEncrypted("43" + Body("SPLIT") + std::to_string(round));
    EXPECT_EQ(Receive(), "41" + Body("SPLIT") + std::to_string(round) + "-first");
    EXPECT_EQ(Receive(), "41" + Body("SPLIT") + std::to_string(round) + "-second");
    SendEncrypted("42" + Body("WHOLE") + std::to_string(round));
    EXPECT_EQ(Receive(), "41" + Body("WHOLE") + std::to_string(round) + "-echo");
  }
  client_.Reset();
  ASSERT_TRUE(Ended(10));
  EXPECT_FALSE(Logged("communication:ssl recv error"));
}

TEST_F(SessionThreadTest, RefusedLoginEndsWithoutServerLinkAfterAPause) {
  Kestra kestra;
  Start(kestra.port());
  const auto start = Clock::now();
  LogOn("wrong");
  ASSERT_TRUE(Ended(5));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  char byte;
  EXPECT_EQ(ReadAll(&byte, 1), 0u);  // nothing was sent, the connection is closed
  EXPECT_FALSE(kestra.connected());
  // The refusal names the address and the user the logon frame gave.
  EXPECT_TRUE(Logged("check client password error!:IP=127.0.0.1,UserName=OP01"));
}

TEST_F(SessionThreadTest, UnreachableServerRefusesTheLogonWithItsText) {
  Start(FreePort());  // nothing listens there
  LogOn("secret");
  const std::string reply = Receive();
  ASSERT_GE(reply.size(), 3u);
  EXPECT_EQ(reply.substr(0, 3), "E1F");
  ASSERT_TRUE(Ended(30));
  EXPECT_TRUE(Logged("CreateSsl error!:IP=127.0.0.1,UserName=OP01"));
  EXPECT_TRUE(Logged("LogonReply Error:"));
}

TEST_F(SessionThreadTest, RelayingSessionEndsWhenToldAndLogsOff) {
  Kestra kestra;
  Start(kestra.port());
  LogOn("secret");
  ASSERT_EQ(Receive().substr(0, 3), "E1S");
  {
    std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
    for (SessionRecord* s : gateway_.PtrThreadList) {
      EXPECT_EQ(s->ssl_status, kSslLinked);
      s->ssl_status = kSslWait;  // as EndSession does
    }
  }
  ASSERT_TRUE(Ended(kSessionWaitMs / 1000 + 5));
  EXPECT_NE(kestra.seen().find("[12"), std::string::npos);
  EXPECT_TRUE(Logged("End Thread is Happend!"));
}

TEST_F(SessionThreadTest, GatewayStopWakesARelayingSessionAtOnce) {
  Kestra kestra;
  Start(kestra.port());
  LogOn("secret");
  ASSERT_EQ(Receive().substr(0, 3), "E1S");
  const auto start = Clock::now();
  gateway_.hServerStopEvent.Set();  // no need to wait out the 5-second poll
  ASSERT_TRUE(Ended(4));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(Logged("End Thread is Happend!"));
}

TEST_F(SessionThreadTest, LogonFailureTextIsCutAt74BytesAndDotsWithoutSplittingACharacter) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  client_ = platform::UniqueFd(fds[1]);
  SessionRecord s;
  s.client_socket = fds[0];
  InitSessionBuffers(gateway_, s);
  // Message field of the reply: after Result (1), five 8-byte texts, a 6-byte one, Kind.
  constexpr size_t kMessageAt = 2 + 1 + 8 * 5 + 6 + 1;
  struct Case {
    std::string message;
    std::string expected;
  };
  // An error text of odd length before a Chinese text puts a two-byte character across
  // byte 74: it goes whole or not at all.
  const std::string chinese = platform::Utf8ToGbk("服务器连接失败,请稍候再试");
  for (const Case& c :
       {Case{std::string(77, 'a'), std::string(77, 'a')},
        Case{std::string(78, 'b'), std::string(74, 'b') + "..."}, Case{"short", "short"},
        Case{std::string(73, 'c') + chinese, std::string(73, 'c') + "..."},
        Case{std::string(72, 'd') + chinese,
             std::string(72, 'd') + chinese.substr(0, 2) + "..."}}) {
    EXPECT_EQ(SendLogonFailure(gateway_, s, c.message.c_str()), 0);
    const std::string reply = Receive();
    ASSERT_EQ(reply.size(), 128u);
    EXPECT_EQ(reply.substr(0, 3), "E1F");
    EXPECT_EQ(reply[kMessageAt - 1], ' ');  // Kind: a refusal by the gateway
    std::string text = reply.substr(kMessageAt);
    text.erase(text.find_last_not_of(' ') + 1);
    EXPECT_EQ(text, c.expected);
  }
  close(fds[0]);
  EXPECT_TRUE(Logged("LogonReply Error:short"));
}

TEST_F(SessionThreadTest, RemoveFromThreadTableFindsOnlyListedRecords) {
  SessionRecord listed, other;
  {
    std::lock_guard<std::mutex> guard(gateway_.sessionTableLock);
    gateway_.PtrThreadList.AddHead(&listed);
  }
  EXPECT_EQ(RemoveFromThreadTable(gateway_, &other), 0);
  EXPECT_EQ(RemoveFromThreadTable(gateway_, &listed), 1);
  EXPECT_EQ(RemoveFromThreadTable(gateway_, &listed), 0);
  EXPECT_TRUE(Logged("removefromthread table error:pos=NULL"));
}

}  // namespace
}  // namespace veld::testing
