// The server link against the fake central server on a socket pair: the client logon with
// the reply the client gets, whole frames with expansion and idle counting, the SSL
// reset with traffic that arrives before "21", and the link set-up failures.
#include "link/server_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "link/client_watch.h"
#include "link_fixture.h"
#include "services/client_link.h"
#include "session/server_session.h"
#include "support/fake_central_server.h"
#include "support/test_identity.h"
#include "support/transport_fixture.h"
#include "wire/frame_prefix.h"
#include "wire/message_records.h"
#include "wire/txb_cipher.h"

namespace veld::testing {
namespace {

using Peer = FakeCentralServer::Link;

// A server frame carrying `packed`, the compressed form of a "41" with `data`.
std::string PackedFrame(const std::string& data, const std::string& packed) {
  const std::string plain = ServerFrame("41", "", data);
  std::string frame(kSslHeadLen, '\0');
  const SslHead head{ToField32(static_cast<uint32_t>(packed.size())), '1',
                     ToField32(static_cast<uint32_t>(plain.size() - kSslHeadLen))};
  EncodeRecord(head, kSslHeadOut, frame.data(), kSslHeadLen);
  return frame + packed;
}

class ServerLinkTest : public TransportTest {
 protected:
  ServerLinkTest() : client_ctx_(TestIdentity::Get().GatewayClientContext()) {
    signal(SIGPIPE, SIG_IGN);  // as in the gateway: a closed peer is an error result
    gateway_.hSslCtx = client_ctx_.get();
    InitSessionBuffers(gateway_, s_);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    s_.client_socket = fds[0];
    platform::SetNonBlocking(fds[0], true);
    client_end_ = platform::UniqueFd(fds[1]);
    memcpy(s_.session_key, "0123456789abcdef", 16);
    s_.ssl_idle_rounds = 3;
  }
  // Ends the current peer's script and makes a fresh peer.
  void NewPeer() {
    peer_->Join();
    peer_ = NewServer();
  }
  static std::unique_ptr<FakeCentralServer> NewServer() {
    return std::make_unique<FakeCentralServer>(FakeCentralServer::kSocketPair);
  }

  ~ServerLinkTest() override {
    peer_->Join();
    s_.ssl.reset();
    close(s_.client_socket);
  }

  // Links the session to the peer, which then runs `script`.
  void Link(FakeCentralServer::Script script) {
    peer_->Run(std::move(script));
    char message[256] = "";
    ASSERT_EQ(SslConnect(gateway_, message, &s_.ssl, client_ctx_.get(), &s_.server_socket,
                         ConnectorTo(*peer_), 3),
              1)
        << message;
  }

  // The plain client frame the gateway sent, "" when none.
  std::string ClientFrame() {
    std::string bytes;
    char chunk[4096];
    platform::SetNonBlocking(client_end_.get(), true);
    ssize_t n;
    while ((n = read(client_end_.get(), chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
    if (bytes.empty()) return "";
    auto buffer = NewBuffer();
    buffer->SetSize(static_cast<int64_t>(bytes.size()));
    buffer->MemcpyToFzxy(0, bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(DecryptTxb(*buffer, s_.session_key), 1);
    return Content(*buffer);
  }

  qelt::SslCtxPtr client_ctx_;
  SessionRecord s_;
  platform::UniqueFd client_end_;
  std::unique_ptr<FakeCentralServer> peer_ = NewServer();
};

std::string LogonAnswer(char result, const char* message) {
  SrvLogonAns a{};
  snprintf(a.Field1, sizeof a.Field1, "GATE0001");
  a.Result = result;
  snprintf(a.SessionId, sizeof a.SessionId, "S0000042");
  snprintf(a.Field5, sizeof a.Field5, "OPER01");
  snprintf(a.Field6, sizeof a.Field6, "KESTRA");
  snprintf(a.Field7, sizeof a.Field7, "000000");
  a.Field8 = '0';
  snprintf(a.Message, sizeof a.Message, "%s", message);
  std::string body(kSrvLogonAnsLen, '\0');
  EncodeRecord(a, kSrvLogonAnsOut, body.data(), body.size());
  return body;
}

// The logon exchange for both session kinds and every answer the server may give.
TEST_F(ServerLinkTest, SessionLogonAnswersTheClientFromTheServerReply) {
  struct Case {
    const char* name;
    int kind;
    const char* reply_type;
    char result;
    bool short_body;
    int expect;
    const char* client_type;  // nullptr: the client gets nothing
  } cases[] = {
      {"operator accepted", kKindOperator, "11", 'S', false, 1, "E1"},
      {"service accepted", kKindService, "15", 'S', false, 1, "E9"},
      {"refused", kKindOperator, "11", 'F', false, 0, "E1"},
      {"service refused", kKindService, "15", 'F', false, 0, "E1"},
      {"wrong type", kKindOperator, "99", 'S', false, 0, nullptr},
      {"service answered as operator", kKindService, "11", 'S', false, 0, nullptr},
      {"short reply", kKindOperator, "11", 'S', true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeer();
    s_.kind = c.kind;
    snprintf(s_.user_code, sizeof s_.user_code, "OPER01");
    snprintf(s_.product_id, sizeof s_.product_id, "PROD0001");
    snprintf(s_.product_version, sizeof s_.product_version, "2.01.00");
    snprintf(s_.service_domain, sizeof s_.service_domain, "DOMAIN");
    snprintf(s_.service_name, sizeof s_.service_name, "NAME");
    snprintf(gateway_.szGatePassword, sizeof gateway_.szGatePassword, "gatepass");
    snprintf(gateway_.szGateUser, sizeof gateway_.szGateUser, "GATE0001");
    std::string request;
    Link([&](Peer& p) {
      request = p.Recv();
      std::string reply = ServerFrame(c.reply_type, LogonAnswer(c.result, "2026121201 welcome"));
      if (c.short_body) reply = ServerFrame(c.reply_type, "").substr(0, 40);
      if (c.short_body) {
        SslHead head{31, '0', 31};
        EncodeRecord(head, kSslHeadOut, reply.data(), kSslHeadLen);
      }
      p.Send(reply);
      p.Read(1);  // until the gateway drops the link
    });
    EXPECT_EQ(SessionLogon(gateway_, s_), c.expect);
    s_.ssl.reset();
    s_.server_socket.Reset();
    peer_->Join();

    // What the server got: certificate user, user code, gate password, service, product.
    ASSERT_EQ(request.size(), 137u);
    EXPECT_EQ(request.substr(9, 2), c.kind == kKindService ? "14" : "10");
    SrvLogon sent{};
    ASSERT_EQ(DecodeRecord(request.data() + 11, 126, kSrvLogonIn, &sent), 1);
    EXPECT_STREQ(sent.CertUser, "GATE0001");
    EXPECT_STREQ(sent.UserCode, "OPER01  ");
    EXPECT_STREQ(sent.GatePassword, "gatepass");
    EXPECT_EQ(std::string(sent.ServiceDomain).substr(0, 6),
              c.kind == kKindService ? "DOMAIN" : "      ");
    EXPECT_EQ(std::string(sent.Product, 15), "PROD00012.01.00");

    const std::string frame = ClientFrame();
    if (c.client_type == nullptr) {
      EXPECT_EQ(frame, "");
      continue;
    }
    ASSERT_EQ(frame.size(), 17u + 128u);
    EXPECT_EQ(frame.substr(17, 2), c.client_type);
    CliLogonAns ans{};
    ASSERT_EQ(DecodeRecord(frame.data() + 19, 126, kCliLogonAnsIn, &ans), 1);
    EXPECT_EQ(ans.Result, c.result);
    EXPECT_EQ(std::string(ans.Message).substr(0, 18), "2026121201 welcome");
    if (c.result == 'S') {
      EXPECT_STREQ(ans.SessionId, "S0000042");
      EXPECT_STREQ(ans.ServerField5, "OPER01  ");
      EXPECT_STREQ(ans.ServerField6, "KESTRA  ");
      EXPECT_STREQ(ans.Version, "0.1     ");
      EXPECT_STREQ(ans.GateUser, "GATE0001");
      EXPECT_EQ(ans.Kind, static_cast<char>(c.kind));
      EXPECT_STREQ(s_.session_id, "S0000042");
    } else {
      EXPECT_STREQ(ans.SessionId, "        ");
      EXPECT_EQ(ans.Kind, '0');
    }
  }
}

// A server-side id shorter than its field, NUL-padded by the server, is kept as the
// client receives it in the logon reply (space-padded), so that what the client sends
// back with it (the business-hall token, the end-session request) compares byte for byte.
TEST_F(ServerLinkTest, SessionLogonKeepsTheSessionIdAsTheClientReceivesIt) {
  NewPeer();
  s_.kind = kKindOperator;
  snprintf(s_.user_code, sizeof s_.user_code, "OPER01");
  Link([&](Peer& p) {
    p.Recv();
    std::string body = LogonAnswer('S', "2026121201 welcome");
    body.replace(16 + 16 + 1, 8, std::string("S42\0\0\0\0\0", 8));
    p.Send(ServerFrame("11", body));
    p.Read(1);  // until the gateway drops the link
  });
  EXPECT_EQ(SessionLogon(gateway_, s_), 1);
  s_.ssl.reset();
  s_.server_socket.Reset();
  peer_->Join();
  const std::string frame = ClientFrame();
  ASSERT_EQ(frame.size(), 17u + 128u);
  CliLogonAns ans{};
  ASSERT_EQ(DecodeRecord(frame.data() + 19, 126, kCliLogonAnsIn, &ans), 1);
  EXPECT_EQ(std::string(ans.SessionId, 8), "S42     ");
  EXPECT_EQ(std::string(s_.session_id, 8), std::string(ans.SessionId, 8));
}

// Frames in every form: expanded before they are routed, and never routed when they
// cannot be expanded or announce more than the gateway accepts.
TEST_F(ServerLinkTest, RecvFromServerRoutesOnlyFramesThatExpand) {
  const std::string data = Payload(6000);
  const std::string plain = std::string("41") + std::string(126, ' ') + data;
  std::string packed(compressBound(plain.size()), '\0');
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                     reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
            Z_OK);
  packed.resize(packed_size);
  std::string broken = packed;
  broken[broken.size() / 2] ^= 0x55;
  gateway_.GateConfig.MaxFrameSize = 100000;
  Link([&](Peer& p) {
    p.Send(PackedFrame(data, packed));
    p.Send(PackedFrame(data, broken));
    p.Read(1);
  });
  std::vector<std::string> routed;
  const ServerFrameHandler route = [&](Gateway&, SessionRecord& s) {
    routed.push_back(Content(*s.SslInBuf));
    return 1;
  };
  ASSERT_EQ(RecvFromServer(gateway_, s_, 0, route), 1);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].substr(9), plain);
  EXPECT_EQ(s_.ssl_in_progress, 0);

  EXPECT_EQ(RecvFromServer(gateway_, s_, 0, route), 0);
  EXPECT_EQ(routed.size(), 1u) << "a frame that does not expand is never relayed";
  s_.ssl.reset();
  s_.server_socket.Reset();
}

TEST_F(ServerLinkTest, OversizeFramesAndSilenceMidFrameEndTheReceive) {
  gateway_.GateConfig.MaxFrameSize = 1000;
  Link([&](Peer& p) {
    p.Send(ServerFrame("41", "", std::string(2000, 'x')));
    p.Read(1);
  });
  EXPECT_EQ(RecvFromServer(gateway_, s_, 1, nullptr), 0);
  EXPECT_TRUE(Logged("MaxFrameSize=1000"));
  s_.ssl.reset();
  s_.server_socket.Reset();
  NewPeer();

  // Half a frame, then nothing: given up after more than ssl_idle_rounds rounds of 200 ms.
  gateway_.GateConfig.MaxFrameSize = 100000;
  Link([&](Peer& p) {
    p.Send(ServerFrame("41", "", "abcdef").substr(0, 60));
    p.Read(1);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvFromServer(gateway_, s_, 1, nullptr), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(3 * kSslIdleWaitMs));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(Logged("SSL_read() timeout"));
  EXPECT_EQ(s_.ssl_in_progress, 0);
  s_.ssl.reset();
  s_.server_socket.Reset();
}

// The reset: "20" with a body of spaces, replies before "21" reach the client, then a new
// TLS session on the same TCP connection carries the traffic.
TEST_F(ServerLinkTest, SslResetRelaysTrafficBeforeTheAcknowledgementAndRenewsTheSession) {
  gateway_.GateConfig.MaxFrameSize = 100000;
  std::string reset_request;
  std::string after_reset;
  bool renewed = false;
  Link([&](Peer& p) {
    reset_request = p.Recv();
    p.Send(ServerFrame("41", "", "first reply"));
    p.Send(ServerFrame("52", "", "second reply"));
    p.Send(ServerFrame("21", ""));
    renewed = p.Handshake();
    if (!renewed) return;
    after_reset = p.Recv();
    p.Send(ServerFrame("61", "", "after"));
    p.Read(1);
  });
  std::vector<std::string> routed;
  const ServerFrameHandler route = [&](Gateway&, SessionRecord& s) {
    routed.push_back(Content(*s.SslInBuf).substr(9));
    return 1;
  };
  ASSERT_EQ(SslReset(gateway_, s_, route), 1) << LogText();
  EXPECT_TRUE(Logged("SslReset:OK!"));
  EXPECT_NE(s_.last_ssl_reset, 0);
  ASSERT_EQ(reset_request.size(), 137u);
  EXPECT_EQ(reset_request.substr(9), "20" + std::string(126, ' '));
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].substr(0, 2), "41");
  EXPECT_EQ(routed[0].substr(128), "first reply");
  EXPECT_EQ(routed[1].substr(0, 2), "52");

  // The new session works both ways.
  auto out = NewBuffer();
  ASSERT_EQ(BuildKestraFrame(*out, "40", std::string(126, ' ').data(), "req", 3), 1);
  ASSERT_EQ(SendToKestra(gateway_, s_.ssl.get(), *out, 3), 1);
  ASSERT_EQ(RecvFromServer(gateway_, s_, 0, route), 1);
  EXPECT_EQ(routed.back().substr(128), "after");
  s_.ssl.reset();
  s_.server_socket.Reset();
  peer_->Join();
  EXPECT_TRUE(renewed);
  EXPECT_EQ(after_reset.substr(137), "req");

  // A route that fails during the reset ends the session.
  NewPeer();
  Link([&](Peer& p) {
    p.Recv();
    p.Send(ServerFrame("41", "", "x"));
    p.Read(1);
  });
  EXPECT_EQ(SslReset(gateway_, s_, [](Gateway&, SessionRecord&) { return 0; }), 0);
  s_.ssl.reset();
  s_.server_socket.Reset();
}

TEST_F(ServerLinkTest, SslConnectFailuresLeaveNoLinkAndAMessage) {
  char message[256] = "";
  qelt::SslPtr ssl;
  platform::UniqueFd sock;
  // The connector's own failure text is passed on.
  EXPECT_EQ(SslConnect(gateway_, message, &ssl, client_ctx_.get(), &sock,
                       [](char* m, platform::UniqueFd*) {
                         snprintf(m, 256, "no route");
                         return 0;
                       }),
            0);
  EXPECT_STREQ(message, "no route");

  // A peer that closes instead of completing the handshake.
  peer_->Run([](Peer& p) { p.Close(); }, false);
  EXPECT_EQ(SslConnect(gateway_, message, &ssl, client_ctx_.get(), &sock, ConnectorTo(*peer_), 3),
            0);
  EXPECT_EQ(std::string(message).rfind(platform::Utf8ToGbk("SSL连接失败: "), 0), 0u) << message;
  EXPECT_EQ(ssl, nullptr);
  EXPECT_FALSE(sock.valid());
  peer_->Join();

  // A stop request seen after the handshake fails the set-up.
  NewPeer();
  peer_->Run([](Peer& p) { p.Read(1); });
  gateway_.bServiceStopping = 1;
  EXPECT_EQ(SslConnect(gateway_, message, &ssl, client_ctx_.get(), &sock, ConnectorTo(*peer_), 3),
            0);
  gateway_.bServiceStopping = 0;
  EXPECT_EQ(ssl, nullptr);
}

// A server that takes the connection and never answers the handshake holds a logon's
// link set-up only as long as its client stays and its time lasts, not for the idle limit.
TEST_F(ServerLinkTest, ClientWatchEndsAHandshakeTheServerNeverAnswers) {
  for (bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves);
    // The server's end stays open and silent.
    int server[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server), 0);
    platform::UniqueFd silent_server(server[1]), gateway_link(server[0]);
    const KestraConnector connect = [&gateway_link](char*, platform::UniqueFd* into) {
      *into = std::move(gateway_link);
      return 1;
    };
    int client[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
    platform::UniqueFd gateway_end(client[0]), workstation(client[1]);
    if (client_leaves) workstation.Reset();
    char message[256] = "";
    qelt::SslPtr ssl;
    platform::UniqueFd sock;
    const auto start = std::chrono::steady_clock::now();
    {
      ScopedClientWatch watch(gateway_end.get(),
                              start + std::chrono::seconds(client_leaves ? 600 : 1));
      EXPECT_EQ(SslConnect(gateway_, message, &ssl, client_ctx_.get(), &sock, connect), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(ClientWatchEnded(), WatchEnd::kNone);  // the watch ended with its scope
    EXPECT_TRUE(Logged(client_leaves
                           ? "SSL_connect(): the client has closed the connection"
                           : "SSL_connect(): no server link within ServerConnectTimeout"));
  }
}

TEST(WatchedPollTest, WithoutAWatchItIsPlainPoll) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  platform::UniqueFd a(pair[0]), b(pair[1]);
  pollfd p{a.get(), POLLIN, 0};
  EXPECT_EQ(WatchedPoll(&p, 1, 10), 0);
  {
    // A watched client that sends bytes (but stays) does not end the wait.
    ScopedClientWatch watch(b.get(), std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_EQ(send(a.get(), "x", 1, 0), 1);
    EXPECT_EQ(WatchedPoll(&p, 1, 10), 0);
    EXPECT_EQ(ClientWatchEnded(), WatchEnd::kNone);
  }
  b.Reset();  // the peer goes, but nobody watches it any more
  EXPECT_EQ(WatchedPoll(&p, 1, 10), 1);
}

}  // namespace
}  // namespace veld::testing
