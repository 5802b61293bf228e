/*
 * Tests the SOCKS proxy code at three levels. The reply parsers are checked against byte tables.
 * Socks4Connect and Socks5Connect run against ScriptedProxy, an in-process thread that answers
 * each request with canned bytes and records what the gateway sent. ConnectToKestra runs through a
 * real danted child process to a loopback listener standing in for the server. The danted tests
 * skip themselves when the program is not installed, or when creating the password user is
 * impossible because the test is not running as root.
 */
#include "link/socks.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "link/connect.h"
#include "link/link_fixture.h"
#include "platform/process.h"
#include "qelt/password.h"
#include "support/child_process.h"

namespace veld {
namespace {

using testing::LoopbackListener;
using testing::OwnedList;
using testing::ReadSome;

// Each int is narrowed to char, so values from 0 to 255 become raw bytes, including embedded zeros
// that a string literal would end on.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SocksReplyTest, LengthsAndVerdicts) {
  struct Case {
    SocksReply kind;
    std::string bytes;
    size_t length;  // SocksReplyLength of the whole reply
    int granted;
    const char* what;
  };
  // SOCKS4 replies are always 8 bytes, with version 0 and code 0x5A meaning granted; version 4 is
  // refused. SOCKS5 connect replies are 4 header bytes, then the address, then 2 port bytes: IPv4
  // gives 4+4+2=10, IPv6 gives 4+16+2=22, and a name gives 4+1+3+2=10 for "abc".
  const Case cases[] = {
      {SocksReply::kSocks4, Bytes({0, 0x5A, 0, 80, 127, 0, 0, 1}), 8, 1, "socks4 granted"},
      {SocksReply::kSocks4, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), 8, 0, "socks4 rejected"},
      {SocksReply::kSocks4, Bytes({4, 0x5A, 0, 0, 0, 0, 0, 0}), 8, 0, "socks4 bad version"},
      {SocksReply::kSocks5Method, Bytes({5, 0}), 2, 1, "no authentication"},
      {SocksReply::kSocks5Method, Bytes({5, 2}), 2, 1, "user name and password"},
      {SocksReply::kSocks5Method, Bytes({5, 0xFF}), 2, 0, "no acceptable method"},
      {SocksReply::kSocks5Method, Bytes({4, 0}), 2, 0, "method, bad version"},
      {SocksReply::kSocks5Auth, Bytes({1, 0}), 2, 1, "auth version 1"},
      {SocksReply::kSocks5Auth, Bytes({5, 0}), 2, 1, "auth version 5"},
      {SocksReply::kSocks5Auth, Bytes({1, 1}), 2, 0, "auth refused"},
      {SocksReply::kSocks5Connect, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), 10, 1, "ipv4"},
      {SocksReply::kSocks5Connect,
       Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), 22, 1, "ipv6"},
      {SocksReply::kSocks5Connect, Bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}), 10, 1, "name"},
      {SocksReply::kSocks5Connect, Bytes({5, 5}), 2, 0, "connection refused"},
      {SocksReply::kSocks5Connect, Bytes({5, 0, 0, 9}), 4, 0, "unknown address type"},
  };
  for (const Case& c : cases) {
    auto data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(SocksReplyLength(c.kind, data, c.bytes.size()), c.length) << c.what;
    EXPECT_EQ(CheckSocksReply(c.kind, data, c.bytes.size()), c.granted) << c.what;
    // A reply cut short is never granted.
    if (c.bytes.size() > 1) {
      // Dropping the last byte must turn every granted reply into a refusal, so a partial read is
      // never taken as success.
      EXPECT_EQ(CheckSocksReply(c.kind, data, c.bytes.size() - 1), 0) << c.what << " (cut)";
    }
  }
  // With the four header bytes present and address type 3, the length byte is still unread, so
  // only 5 bytes are known to be needed; with no bytes at all, the minimum header of 4 is
  // reported.
  const unsigned char head[] = {5, 0, 0, 3};
  EXPECT_EQ(SocksReplyLength(SocksReply::kSocks5Connect, head, 4), 5u);  // needs the name length
  EXPECT_EQ(SocksReplyLength(SocksReply::kSocks5Connect, head, 0), 4u);
}

// A proxy that plays a script: for each step it reads `expect` bytes (kept in `seen`)
// and answers `reply`.
class ScriptedProxy {
 public:
  // The thread accepts a single connection. For each step it reads `expect` bytes, records them,
  // then sends `reply`. An empty reply sends nothing, which leaves the gateway waiting.
  explicit ScriptedProxy(std::vector<std::pair<size_t, std::string>> steps)
      : thread_([this, steps = std::move(steps)] {
          platform::UniqueFd peer = listener_.Accept();
          if (!peer.valid()) return;
          for (const auto& [expect, reply] : steps) {
            seen_.push_back(ReadSome(peer.get(), expect));
            if (send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
          }
          ReadSome(peer.get(), 1, 2000);  // hold the link until the gateway closes it
        }) {}
  // Joining in the destructor keeps the thread from outliving listener_ and seen_, which it uses.
  ~ScriptedProxy() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // What the gateway sent in each step; read after the proxy thread is done.
  const std::vector<std::string>& seen() {
    // Joining first means seen_ is never read while the thread may still append to it.
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  LoopbackListener listener_;
  // Initialised from listener_, which is declared just above and so is built first.
  uint16_t port_ = listener_.port();
  std::vector<std::string> seen_;
  // Declared last so the thread starts only after listener_, port_ and seen_ exist.
  std::thread thread_;
};

class SocksTest : public testing::LinkTest {
 protected:
  // Each wait is 100 ms, so a phase allowing 10 waits gives up after about one second.
  SocksTest() {
    timeouts_.wait_ms = 100;
    timeouts_.socks4_waits = 10;
    timeouts_.socks5_waits = 10;
    timeouts_.proxy_reply_waits = 20;
  }
  ProxySettings Proxy(int type, uint16_t port, const char* user = "", const char* pass = "") {
    ProxySettings p{};
    p.ProxyType = type;
    snprintf(p.ProxyHost, sizeof p.ProxyHost, "127.0.0.1");
    p.ProxyPort = port;
    snprintf(p.ProxyUser, sizeof p.ProxyUser, "%s", user);
    snprintf(p.ProxyPass, sizeof p.ProxyPass, "%s", pass);
    return p;
  }
  LinkTimeouts timeouts_;
  platform::UniqueFd sock_;
};

TEST_F(SocksTest, Socks5SendsVersionOneCredentialsAndTakesEitherReplyVersion) {
  for (int reply_version : {1, 5}) {
    // The steps are the greeting (4 bytes), then the credentials (version, length 6, "branch",
    // length 6, "secret" = 15 bytes), then the 10-byte IPv4 connect request. The proxy picks
    // method 2, so the credential step is exercised.
    ScriptedProxy proxy({{4, Bytes({5, 2})},
                         {1 + 1 + 6 + 1 + 6, Bytes({reply_version, 0})},
                         {10, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x4E, 0x48})}});
    ASSERT_EQ(Socks5Connect(*g_, &sock_, "127.0.0.9", 20040,
                            Proxy(3, proxy.port(), "branch", "secret"), timeouts_),
              1)
        << Logged();
    sock_.Reset();
    const std::vector<std::string>& seen = proxy.seen();
    ASSERT_EQ(seen.size(), 3u);
    // Version 5 offering two methods: 0 (none) and 2 (user name and password).
    EXPECT_EQ(seen[0], Bytes({5, 2, 0, 2}));
    EXPECT_EQ(seen[1], Bytes({1, 6}) + "branch" + Bytes({6}) + "secret");
    EXPECT_EQ(seen[2], Bytes({5, 1, 0, 1, 127, 0, 0, 9, 0x4E, 0x48}));
  }
  // One success line per loop pass, for reply versions 1 and 5.
  EXPECT_EQ(LogCount("通过代理连接VELD服务器成功!\r\n"), 2);
}

TEST_F(SocksTest, RefusalsEndWithTheirLogLine) {
  // The last case answers 3 of the 10 reply bytes, so the wait is cut to 5 rounds of 100 ms.
  timeouts_.proxy_reply_waits = 5;  // one case sends a reply cut short
  struct Case {
    int type;
    std::vector<std::pair<size_t, std::string>> steps;
    const char* line;
  };
  // The SOCKS4 request is 9 bytes: version, command, 2 port bytes, 4 address bytes, and the NUL
  // ending an empty user id. The 3-byte auth step is version 1 with two zero lengths, because
  // Proxy's default user and password are empty.
  const Case cases[] = {
      {1, {{9, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}}, "通过代理连接VELD服务器不成功\r\n"},
      {3, {{4, Bytes({5, 0xFF})}}, "连接代理服务器不成功!\r\n"},
      {3, {{4, Bytes({5, 2})}, {3, Bytes({1, 1})}}, "代理服务器用户验证不成功!\r\n"},
      {3,
       {{4, Bytes({5, 0})}, {10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       "通过代理连接VELD服务器不成功!\r\n"},
      {3, {{4, Bytes({5, 0})}, {10, Bytes({5, 0, 0})}}, "通过代理连接VELD服务器不成功!\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy(c.steps);
    // Type 1 is sent to the SOCKS4 function and type 3 to the SOCKS5 one.
    auto connect = c.type == 1 ? Socks4Connect : Socks5Connect;
    EXPECT_EQ(connect(*g_, &sock_, "127.0.0.9", 20040, Proxy(c.type, proxy.port()), timeouts_), 0)
        << c.line;
    EXPECT_FALSE(sock_.valid());
    EXPECT_TRUE(LogHas(c.line)) << c.line;
  }
}

TEST_F(SocksTest, WrongTypeClosedProxyAndHostNamesFailBeforeAnyRequest) {
  // Socks4Connect rejects type 3 and Socks5Connect rejects type 2 before opening any socket; each
  // logs the type error once.
  EXPECT_EQ(Socks4Connect(*g_, &sock_, "127.0.0.9", 1, Proxy(3, 1), timeouts_), 0);
  EXPECT_EQ(Socks5Connect(*g_, &sock_, "127.0.0.9", 1, Proxy(2, 1), timeouts_), 0);
  EXPECT_EQ(LogCount("代理类型错误\r\n"), 2);

  int closed = testing::FreePort();
  // Nothing listens on the free port, so connect fails; 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(Socks5Connect(*g_, &sock_, "127.0.0.9", 1, Proxy(3, closed), timeouts_), 0);
  EXPECT_TRUE(LogHas("连接代理器 : 127.0.0.1 port: " + std::to_string(closed) +
                     " 失败! last error=111 \r\n"));

  // A name is not sent as 255.255.255.255: the proxy is not even contacted.
  EXPECT_EQ(Socks4Connect(*g_, &sock_, "localhost", 1, Proxy(1, closed), timeouts_), 0);
  // The absence of the "connecting" line proves the check ran before the proxy was contacted.
  EXPECT_TRUE(LogHas("服务器地址localhost不是IPv4地址,不能通过代理连接!\r\n"));
  EXPECT_FALSE(LogHas("正在连接到代理器(SOCK4)"));
}

TEST_F(SocksTest, SilentProxyIsGivenUpAfterItsWaits) {
  // The proxy reads the 4-byte greeting and sends an empty reply, so the gateway only ever waits.
  ScriptedProxy proxy({{4, ""}});  // reads the greeting, never answers
  // 3 waits of 100 ms is well below the 3 s bound checked afterwards.
  timeouts_.proxy_reply_waits = 3;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Socks5Connect(*g_, &sock_, "127.0.0.9", 1, Proxy(3, proxy.port()), timeouts_), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(LogHas("连接代理服务器不成功!\r\n"));
}

// A dante-server started for one test on a free loopback port.
class Dante {
 public:
  // Starts danted with `socksmethod` ("none" or "username"). Empty on success, else why.
  std::string Start(const testing::TempRoot& root, const std::string& socksmethod) {
    // Returning a reason instead of failing lets the caller skip the test.
    if (access(kProgram, X_OK) != 0) {
      return "dante-server is not installed (bash .ci/install-deps installs it)";
    }
    port_ = testing::FreePort();
    std::string conf = root.Sub("danted-" + socksmethod + ".conf");
    // As root, danted is told which users to switch to; otherwise these lines are left out.
    std::string users = getuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "";
    testing::WriteFile(
        conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                  "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + socksmethod + "\n" +
                  users +
                  "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                  "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                  "  command: connect\n  protocol: tcp\n}\n");
    // The pid file and the output file are named per socksmethod, so two servers in one test root
    // do not collide.
    if (!process_.Start({kProgram, "-f", conf, "-p", root.Sub("danted-" + socksmethod + ".pid")},
                        {}, root.Sub("danted-" + socksmethod + ".out"))) {
      return "danted could not be started";
    }
    // The output file is returned as the reason, so a startup error from danted shows in the skip
    // message.
    if (!testing::WaitForListening(port_, 10000)) {
      return "danted did not listen: " +
             testing::ReadFile(root.Sub("danted-" + socksmethod + ".out"));
    }
    return "";
  }
  uint16_t port() const { return port_; }

 private:
  static constexpr char kProgram[] = "/usr/sbin/danted";
  testing::ChildProcess process_;  // stops danted when the test ends, also on failure
  uint16_t port_ = 0;
};

constexpr char kSocksUser[] = "veldsocks";
constexpr char kSocksPassword[] = "Veld-Socks-7";

// Makes the system user dante checks the SOCKS5 password against. Empty on success.
std::string EnsureSocksUser() {
  if (getuid() != 0) return "creating the SOCKS test user needs root";
  std::string hash;
  // openssl passwd -6 prints a SHA-512 crypt hash ending in a newline, which is stripped before
  // the hash is passed to usermod or useradd.
  if (platform::RunCommand({"openssl", "passwd", "-6", kSocksPassword}, &hash) != 0) {
    return "openssl passwd failed";
  }
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // An existing user only has its password reset, so reruns succeed.
  int rc = getpwnam(kSocksUser) != nullptr
               ? platform::RunCommand({"usermod", "-p", hash, kSocksUser})
               : platform::RunCommand({"useradd", "--system", "--no-create-home", "--shell",
                                       "/usr/sbin/nologin", "-p", hash, kSocksUser});
  return rc == 0 ? "" : "useradd/usermod failed";
}

// The stored form of a proxy password: encrypted, as lower-case hexadecimal digits.
std::string StoredProxyPass(const std::string& plain) {
  // The encrypted output must fit 128 bytes; length goes in as the capacity and comes back as the
  // bytes written.
  unsigned char sealed[128];
  uint32_t length = sizeof sealed;
  EXPECT_EQ(qelt::QELT_PasswordEncrypt(kProxyPassKey, plain.data(),
                                       static_cast<uint32_t>(plain.size()), sealed, &length),
            1);
  std::string hex;
  for (uint32_t i = 0; i < length; ++i) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", sealed[i]);
    hex += pair;
  }
  return hex;
}

// ConnectToKestra through a real proxy to a loopback stand-in of the central server.
class DanteTest : public SocksTest {
 protected:
  DanteTest() {
    SetText("KestraIp", "127.0.0.1");
    SetDword("KestraPort", kestra_.port());
    SetDword("NetType", kNetInternet);
    SetText("ProxyHost", "127.0.0.1");
    // The timeouts are copied here, so later changes to timeouts_ do not reach ConnectToKestra.
    options_.timeouts = timeouts_;
    // The ping hook always reports success, so only the proxy path decides the result.
    options_.ping = [](LinkContext&, const char*) { return 1; };
  }

  // Connects, checks the texts and that bytes reach the server through the proxy.
  void ExpectConnected(AddrList& list) {
    char result[256];
    ASSERT_EQ(ConnectToKestra(*g_, result, &sock_, list, options_), 1) << Logged();
    EXPECT_EQ(platform::GbkToUtf8(result),
              "连接登记公司地址: 127.0.0.1 端口:" + std::to_string(kestra_.port()) + " 成功!\r\n");
    // The connection accepted here comes from danted, not from the gateway, so the byte exchange
    // that follows proves the tunnel works both ways.
    platform::UniqueFd peer = kestra_.Accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(send(sock_.get(), "through", 7, MSG_NOSIGNAL), 7);
    EXPECT_EQ(ReadSome(peer.get(), 7), "through");
    ASSERT_EQ(send(peer.get(), "back", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadSome(sock_.get(), 4), "back");
  }

  LoopbackListener kestra_;
  ConnectOptions options_;
  Dante dante_;
};

TEST_F(DanteTest, Socks4ThroughDante) {
  std::string why = dante_.Start(root_, "none");
  if (!why.empty()) GTEST_SKIP() << why;
  SetDword("ProxyPort", dante_.port());
  OwnedList empty;
  // Types 1 and 2 both take the SOCKS4 path, as the two counted log lines show.
  for (uint32_t type : {1u, 2u}) {
    SetDword("ProxyType", type);
    ExpectConnected(empty);
  }
  EXPECT_EQ(LogCount("正在连接到代理器(SOCK4)...\r\n"), 2);
  EXPECT_EQ(LogCount("连接代理器已成功，正在连接到VELD服务器...\r\n"), 2);
}

TEST_F(DanteTest, Socks5WithoutAuthenticationThroughDante) {
  std::string why = dante_.Start(root_, "none");
  if (!why.empty()) GTEST_SKIP() << why;
  SetDword("ProxyPort", dante_.port());
  SetDword("ProxyType", 3);
  OwnedList empty;
  ExpectConnected(empty);
  EXPECT_TRUE(
      LogHas("连接到代理服务器: 127.0.0.1 ,端口: " + std::to_string(dante_.port()) + " 成功\r\n"));
  EXPECT_TRUE(LogHas("通过代理连接VELD服务器成功!\r\n"));

  // A host name in the table works directly but not through the proxy.
  OwnedList named;
  Add(named, "localhost", kestra_.port());
  char result[256];
  // Through a proxy a name is refused without sending anything, so the whole connect fails with
  // the generic message.
  EXPECT_EQ(ConnectToKestra(*g_, result, &sock_, named, options_), 0);
  EXPECT_EQ(platform::GbkToUtf8(result),
            "连接登记公司地址: localhost 失败!请与网关管理员联系!\r\n");
}

TEST_F(DanteTest, Socks5WithUserNameAndPasswordThroughDante) {
  std::string why = EnsureSocksUser();
  if (!why.empty()) GTEST_SKIP() << why;
  why = dante_.Start(root_, "username");
  if (!why.empty()) GTEST_SKIP() << why;
  SetDword("ProxyPort", dante_.port());
  SetDword("ProxyType", 3);
  SetText("ProxyUser", kSocksUser);
  // ProxyPass is stored encrypted as hex; the gateway decrypts it before sending version-1
  // credentials.
  SetText("ProxyPass", StoredProxyPass(kSocksPassword));
  OwnedList empty;
  ExpectConnected(empty);

  // The user name is kept and only the password changes, so the failure is logged as a refused
  // authentication.
  SetText("ProxyPass", StoredProxyPass("wrong-password"));
  char result[256];
  EXPECT_EQ(ConnectToKestra(*g_, result, &sock_, empty, options_), 0);
  EXPECT_EQ(platform::GbkToUtf8(result),
            "连接登记公司地址: 127.0.0.1 失败!请与网关管理员联系!\r\n");
  EXPECT_TRUE(LogHas("代理服务器用户验证不成功!\r\n"));
}

}  // namespace
}  // namespace veld
