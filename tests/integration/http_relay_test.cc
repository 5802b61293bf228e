// The business-hall relay end to end: kestra-sim, veldgate and a real nginx serving HTTPS
// with a certificate of the instance's test CA, all on loopback; workstations are veld
// (`veld http --get`) or the client library driving relay connections directly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nginx.h"
#include "platform/registry.h"
#include "simulator.h"
#include "support/child_process.h"
#include "support/test_identity.h"
#include "support/test_support.h"
#include "veldclient/client_session.h"
#include "veldclient/http_response.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/transport.h"

namespace veld {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::ReadFile;
using testing::RunProgram;
using testing::WriteFile;

// Bytes that do not repeat in any short period, so a lost or doubled piece shows.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One HTTP exchange on a relay connection the test drives itself.
struct Fetch {
  explicit Fetch(platform::UniqueFd connection)
      : fd(std::move(connection)), reader([this](const char* data, size_t size) {
          body.append(data, size);
          return true;
        }) {}
  // Reads what is there; false once the connection ended.
  bool ReadSome() {
    char buf[65536];
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      whole = reader.Finish();
      return false;
    }
    reader.Feed(buf, static_cast<size_t>(n));
    return true;
  }
  platform::UniqueFd fd;
  std::string body;
  client::HttpResponseReader reader;
  bool whole = false;
};

class HttpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_port_ = testing::FreePortRange(4);
    sim_port_ = testing::FreeSimulatorPort(gate_port_);
    do {
      hall_port_ = testing::FreePort();
    } while ((hall_port_ >= gate_port_ && hall_port_ <= gate_port_ + 3) ||
             (hall_port_ >= sim_port_ && hall_port_ <= sim_port_ + 1));
    WriteFile(root_.Sub("op1.pw"), "pw1\n");
    page_ = "<html><body>" + std::string(3000, 'p') + "</body></html>\n";
    big_ = Pattern(5 * 1024 * 1024);
    site_.dir = root_.Sub("nginx/");
    site_.port = hall_port_;
    site_.cert = root_.Sub("etc/kestra-sim/server.pem");
    site_.key = root_.Sub("etc/kestra-sim/server.key");
    WriteFile(site_.dir + "www/index.html", page_);
    WriteFile(site_.dir + "www/big.bin", big_);
    WriteFile(site_.dir + "www/slow/big.bin", big_);
  }

  void TearDown() override {
    StopNginx();
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(GateOut()), "");
    EXPECT_EQ(testing::SanitizerReport(ReadFile(root_.Sub("sim.out"))), "");
  }

  // The instance (operator op1, the business-hall server at `hall_port`), the simulator
  // (`sim_lines` added to its [Server] section) and veldgate, with a token time-out of
  // `token_timeout` seconds when it is not 0.
  void Start(uint16_t hall_port, const std::string& sim_lines = "", uint32_t token_timeout = 0) {
    std::string out;
    ASSERT_EQ(testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_,
                                     {"--operator", "op1:pw1", "--hall-server",
                                      "127.0.0.1/" + std::to_string(hall_port)},
                                     &out),
              0)
        << out;
    if (token_timeout != 0) {
      platform::NewRegFileRegistry(root_.Sub("etc/veldgate/VELDBASE.reg"))
          ->CreateKey()
          ->SetDword("HttpTokenTimeout", token_timeout);
    }
    ASSERT_TRUE(
        testing::StartSimulator(sim_, root_, sim_port_, "0000000000", "GATE0001", sim_lines));
    ASSERT_TRUE(
        gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                    {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << GateOut();
  }

  // Starts nginx on `site`; a process object per start, so that each is stopped.
  void StartNginx(const testing::NginxSite& site) {
    nginx_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(testing::StartNginx(*nginx_, site)) << ReadFile(site.dir + "error.log");
  }
  void StopNginx() {
    if (!nginx_) return;
    nginx_->Signal(SIGKILL);
    nginx_->Wait(10000);
    nginx_.reset();
  }

  // `veld http --get PATH -o FILE`; returns its exit status, its output in *out.
  int VeldGet(const std::string& path, const std::string& file, std::string* out) {
    return RunProgram(
        {testing::BinDir() + "/veld", "http", "-u", "op1", "--port", std::to_string(gate_port_),
         "--password-file", root_.Sub("op1.pw"), "--timeout", "30", "--get", path, "-o", file},
        {}, out, 60000);
  }

  void LogOn(client::ClientSession& session) {
    client::Credentials who;
    who.user = "op1";
    who.password = "pw1";
    client::LogonReply reply;
    client::ClientError error;
    ASSERT_TRUE(session.Connect("127.0.0.1", gate_port_, 15000, &error) &&
                session.Logon(who, &reply, &error))
        << error.text;
  }

  // A connection to the relay port and the port the gateway sees it from.
  platform::UniqueFd Connect(std::string* own_port) {
    client::ClientError error;
    platform::UniqueFd fd =
        client::ConnectTcp("127.0.0.1", static_cast<uint16_t>(gate_port_ + 2), 15000, &error);
    std::string address;
    EXPECT_TRUE(fd.valid() && client::LocalEndpoint(fd.get(), &address, own_port)) << error.text;
    return fd;
  }

  static void SendText(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  static std::string Token(const client::ClientSession& s, const std::string& port) {
    return client::MakeHttpToken(s.wire_user(), s.session_id(), "127.0.0.1", port, s.key());
  }
  static std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  }

  std::string GateOut() const { return ReadFile(root_.Sub("gate.out")); }

  testing::TempRoot root_;
  uint16_t gate_port_ = 0, sim_port_ = 0, hall_port_ = 0;
  std::string page_, big_;
  testing::NginxSite site_;
  ChildProcess sim_, gate_;
  std::unique_ptr<ChildProcess> nginx_;
};

TEST_F(HttpRelayTest, VeldFetchesAPageAndA5MiBFileByteForByte) {
  Start(hall_port_);
  StartNginx(site_);
  std::string out;
  ASSERT_EQ(VeldGet("/index.html", root_.Sub("page.out"), &out), 0) << out << GateOut();
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(root_.Sub("page.out")) == page_);
  ASSERT_EQ(VeldGet("/big.bin", root_.Sub("big.out"), &out), 0) << out;
  const std::string big = ReadFile(root_.Sub("big.out"));
  EXPECT_TRUE(big == big_) << big.size() << " bytes";
  // A page the server does not have: its status, and a failure.
  EXPECT_EQ(VeldGet("/missing", root_.Sub("missing.out"), &out), 1);
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos) << out;
  const std::string log = GateOut();
  EXPECT_EQ(Count(log, "HTTP ssl_Connect OK!"), 3) << log;
  EXPECT_EQ(Count(log, "removefromhttpthread table is ok!"), 3);
}

// Two relays of one session at once, each with the token of its own connection; the
// same token replayed on a third connection, and a connection that sends nothing, are
// closed, and neither disturbs the two.
TEST_F(HttpRelayTest, TwoRelaysAtOnceWhileReplayedAndSilentConnectionsAreClosed) {
  Start(hall_port_, "", 2);
  StartNginx(site_);
  client::ClientSession session;
  LogOn(session);
  std::string port_a, port_b, port_c, port_d;
  Fetch a(Connect(&port_a)), b(Connect(&port_b));
  platform::UniqueFd replayed = Connect(&port_c), silent = Connect(&port_d);
  SendText(a.fd.get(), Token(session, port_a) + Get("/big.bin"));
  SendText(b.fd.get(), Token(session, port_b) + Get("/index.html"));
  SendText(replayed.get(), Token(session, port_a) + Get("/index.html"));
  bool a_open = true, b_open = true;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while ((a_open || b_open) && Clock::now() < until) {
    pollfd fds[2] = {{a_open ? a.fd.get() : -1, POLLIN, 0}, {b_open ? b.fd.get() : -1, POLLIN, 0}};
    if (poll(fds, 2, 1000) <= 0) continue;
    if (fds[0].revents != 0) a_open = a.ReadSome();
    if (fds[1].revents != 0) b_open = b.ReadSome();
  }
  EXPECT_TRUE(a.whole) << a.reader.error();
  EXPECT_TRUE(b.whole) << b.reader.error();
  EXPECT_TRUE(a.body == big_) << a.body.size();
  EXPECT_TRUE(b.body == page_) << b.body.size();
  // The two that get no relay: closed without a byte (the silent one at its time-out;
  // the replayed one with its request unread, so it may see a reset).
  for (platform::UniqueFd* fd : {&replayed, &silent}) {
    pollfd p{fd->get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char byte;
    EXPECT_LE(recv(fd->get(), &byte, 1, 0), 0);
  }
  EXPECT_GE(Count(GateOut(), "check client http token error!"), 2) << GateOut();
  client::ClientError error;
  EXPECT_TRUE(session.Logout(&error)) << error.text;
}

// nginx killed while it sends: that relay ends with what had arrived, the gateway serves
// the next one, and the workstation's client session goes on.
TEST_F(HttpRelayTest, ServerStoppedMidTransferEndsOnlyThatRelay) {
  Start(hall_port_);
  StartNginx(site_);
  client::ClientSession session;
  LogOn(session);
  std::string port;
  Fetch slow(Connect(&port));
  SendText(slow.fd.get(), Token(session, port) + Get("/slow/big.bin"));
  while (slow.body.size() < 64 * 1024 && slow.ReadSome()) {
  }
  ASSERT_GE(slow.body.size(), 64u * 1024) << slow.reader.error() << GateOut();
  StopNginx();
  while (slow.ReadSome()) {
  }
  EXPECT_FALSE(slow.whole);
  EXPECT_LT(slow.body.size(), big_.size());
  EXPECT_TRUE(slow.body == big_.substr(0, slow.body.size()));  // intact up to the cut

  StartNginx(site_);
  std::string out;
  EXPECT_EQ(VeldGet("/index.html", root_.Sub("page.out"), &out), 0) << out << GateOut();
  EXPECT_TRUE(ReadFile(root_.Sub("page.out")) == page_);
  client::ClientError error;
  EXPECT_TRUE(session.Logout(&error)) << error.text;
}

// Stopping the gateway while a relay is busy ends the relay and lets the gateway exit.
TEST_F(HttpRelayTest, StoppingTheGatewayEndsABusyRelay) {
  Start(hall_port_);
  StartNginx(site_);
  client::ClientSession session;
  LogOn(session);
  std::string port;
  Fetch slow(Connect(&port));
  SendText(slow.fd.get(), Token(session, port) + Get("/slow/big.bin"));
  while (slow.body.size() < 64 * 1024 && slow.ReadSome()) {
  }
  ASSERT_GE(slow.body.size(), 64u * 1024) << slow.reader.error() << GateOut();
  gate_.Signal(SIGINT);
  EXPECT_EQ(gate_.Wait(60000), 0) << GateOut();
  while (slow.ReadSome()) {
  }
  EXPECT_FALSE(slow.whole);
  const std::string log = GateOut();
  EXPECT_TRUE(log.find("End HTTP Thread is Happend") != std::string::npos) << log;
  EXPECT_NE(log.find("No Http Threads in Gate!"), std::string::npos);
}

// A business-hall server that is not there, speaks no TLS, or shows a certificate of
// another CA: each relay ends with "Create http Ssl error!" and the next one works.
TEST_F(HttpRelayTest, ServersThatAreDownOrRefuseTlsEndOnlyTheirRelay) {
  Start(hall_port_);
  const testing::IdentityFiles other = testing::TestIdentity::Get().WriteTo(root_.Sub("other-ca/"));
  struct Case {
    const char* name;
    bool run;  // nginx runs at all
    std::string cert, key;
  };
  const Case cases[] = {
      {"nothing listening", false, "", ""},
      {"plain TCP", true, "", ""},
      {"certificate of another CA", true, other.server_cert, other.server_key},
  };
  std::string out;
  int failures = 0;
  for (const Case& c : cases) {
    if (c.run) {
      testing::NginxSite site = site_;
      site.dir = root_.Sub(std::string("nginx-") + std::to_string(failures) + "/");
      site.cert = c.cert;
      site.key = c.key;
      WriteFile(site.dir + "www/index.html", page_);
      StartNginx(site);
    }
    EXPECT_NE(VeldGet("/index.html", root_.Sub("fail.out"), &out), 0) << c.name;
    ++failures;
    EXPECT_EQ(Count(GateOut(), "Create http Ssl error!"), failures) << c.name << GateOut();
    StopNginx();
  }
  StartNginx(site_);
  EXPECT_EQ(VeldGet("/index.html", root_.Sub("page.out"), &out), 0) << out << GateOut();
  EXPECT_TRUE(ReadFile(root_.Sub("page.out")) == page_);
}

// The simulator's own HTTPS endpoint, as the demo uses it.
TEST_F(HttpRelayTest, VeldFetchesFromTheSimulatorsHttpsEndpoint) {
  Start(hall_port_, "HttpsPort = " + std::to_string(hall_port_) + "\n");
  std::string out;
  ASSERT_EQ(VeldGet("/demo?x=1", root_.Sub("demo.out"), &out), 0) << out << GateOut();
  EXPECT_NE(
      ReadFile(root_.Sub("demo.out")).find("kestra-sim business hall: GET /demo?x=1 HTTP/1.1"),
      std::string::npos)
      << ReadFile(root_.Sub("demo.out"));
}

}  // namespace
}  // namespace veld
