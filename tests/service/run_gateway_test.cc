#include "service/run_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gateway_fixture.h"
#include "hall/http_session.h"
#include "platform/exit_status.h"
#include "platform/socket.h"
#include "platform/text_encoding.h"

namespace veld {
namespace {

using testing::GatewayFixture;

// Connects to 127.0.0.1:port from `source` (a loopback address). Returns the socket.
platform::UniqueFd ConnectFrom(const char* source, uint16_t port) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) fd.Reset();
  return fd;
}

// Waits until the session table holds `count` records.
bool WaitForSessions(Gateway& g, int count) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> guard(g.sessionTableLock);
      if (g.PtrThreadList.GetCount() == count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True when the peer closed the connection (a read returns 0 within a second).
bool ClosedByPeer(int fd) {
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

struct IdentityCase {
  std::vector<std::string> args;
  const char* user;
  const char* password;
  const char* pin;
  const char* extra;
};

// Short names in test listings instead of the structs' bytes.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.args.size() << " arguments"; }

class IdentityTest : public GatewayFixture, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, StartParametersBecomePaddedIdentity) {
  parts_.check_pin = -3;  // stop right after the identity is read
  RunToEnd(GetParam().args);
  EXPECT_EQ(parts_.seen_user, GetParam().user);
  EXPECT_EQ(parts_.seen_password, GetParam().password);
  EXPECT_EQ(parts_.seen_pin, GetParam().pin);
  EXPECT_EQ(parts_.seen_extra, GetParam().extra);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, IdentityTest,
    ::testing::Values(
        IdentityCase{
            {"veldgate", "-debug", "gate1", "pw", "1234"}, "gate1   ", "pw      ", "1234    ", ""},
        IdentityCase{{"veldgate", "-DEBUG", "longusername", "password9", "123456789", "devpass99"},
                     "longuser",
                     "password",
                     "12345678",
                     "devpass9"},
        // Two parameters after -debug: -debug itself is the user.
        IdentityCase{{"veldgate", "-debug", "gate1", "pw"}, "-debug  ", "gate1   ", "pw      ", ""},
        // Service start parameters.
        IdentityCase{{"VeldGateService", "gate1", "pw", "1234", "x"},
                     "gate1   ",
                     "pw      ",
                     "1234    ",
                     "x"}));

TEST_F(GatewayFixture, TooFewStartParametersRecordInvalidUserAndPassword) {
  EXPECT_EQ(RunToEnd({"veldgate", "-debug", "a"}), platform::kExitUsage);
  EXPECT_EQ(ErrorFile(), platform::Utf8ToGbk("无效的用户名及密码!\r\n"));
  EXPECT_STREQ(gateway_->szGateUser, "");
  EXPECT_EQ(LogText().find("InitSslCtx"), std::string::npos);
}

struct RefusalCase {
  int check_pin;
  int init_ssl_ctx;
  int logon;
  const char* error_file;  // UTF-8
  const char* log_line;    // UTF-8
  int exit_status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << "pin " << c.check_pin << " ctx " << c.init_ssl_ctx << " logon " << c.logon;
}

class StartupRefusalTest : public GatewayFixture,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartupRefusalTest, EachFailedStepLeavesItsText) {
  const RefusalCase& c = GetParam();
  parts_.check_pin = c.check_pin;
  parts_.init_ssl_ctx = c.init_ssl_ctx;
  parts_.logon = c.logon;
  parts_.logon_message = "logon refused by server";
  EXPECT_EQ(RunToEnd({"veldgate", "-debug", "gate1", "pw", "1234"}), c.exit_status);
  EXPECT_EQ(ErrorFile(), platform::Utf8ToGbk(c.error_file));
  EXPECT_NE(LogText().find(platform::Utf8ToGbk(c.log_line)), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("Service is started!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupRefusalTest,
    ::testing::Values(RefusalCase{-3, 0, 0, "无效的Pin!\r\n", "无效的PIN\r\n", platform::kExitPin},
                      RefusalCase{-2, 0, 0, "Pin文件被破坏,或无效!\r\n",
                                  "Pin文件被破坏,或无效!\r\n", platform::kExitPin},
                      RefusalCase{-1, 0, 0, "Pin尚未初始化!\r\n", "Pin尚未初始化!\r\n",
                                  platform::kExitPin},
                      RefusalCase{0, 0, -1, "logon refused by server\r\n",
                                  "logon refused by server\r\n", platform::kExitCentral}));

// A PIN change cut off by a crash is brought to one side before the PIN is checked, and a
// PIN that then does not fit is told which PIN the files are under.
TEST_F(GatewayFixture, InterruptedPinChangeIsRecoveredBeforeThePinCheck) {
  const struct {
    const char* state;
    const char* pin_file;  // what the PIN file holds after the recovery
    const char* error_file;
    const char* log_line;
  } cases[] = {
      {"switching", "previous", "无效的Pin!上次PIN更改未完成,文件仍使用原PIN!\r\n",
       "interrupted PIN change was undone"},
      {"switched", "new", "无效的Pin!上次PIN更改已完成,文件已使用新PIN!\r\n",
       "interrupted PIN change was finished"},
      {"damaged", "new", "PIN更改中断后无法恢复文件,请检查Data/FileSwitch.jnl!\r\n",
       "Interrupted PIN change not recovered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The PIN file was switched, its previous content is still at its second name.
    testing::WriteFile(gate_path_ + "Data/GatePin.dat", "new");
    testing::WriteFile(gate_path_ + "Data/GatePin.dat.undo", "previous");
    testing::WriteFile(gate_path_ + "Data/FileSwitch.jnl",
                       std::string("VELDGATE FILE SWITCH\nstate ") + c.state +
                           "\nfile 1 1 Data/GatePin.dat\nend\n");
    parts_.check_pin = -3;
    EXPECT_EQ(RunToEnd({"veldgate", "-debug", "gate1", "pw", "1234"}), platform::kExitPin);
    EXPECT_EQ(ErrorFile(), platform::Utf8ToGbk(c.error_file));
    EXPECT_NE(LogText().find(c.log_line), std::string::npos) << LogText();
    EXPECT_EQ(testing::ReadFile(gate_path_ + "Data/GatePin.dat"), c.pin_file);
    unlink((gate_path_ + "Data/FileSwitch.jnl").c_str());
    unlink((gate_path_ + "Data/GatePin.dat.undo").c_str());
  }
}

TEST_F(GatewayFixture, SslContextFailureEndsStartUpWithItsLogLines) {
  parts_.init_ssl_ctx = -1;
  EXPECT_EQ(RunToEnd({"veldgate", "-debug", "gate1", "pw", "1234"}), platform::kExitCrypto);
  std::string log = LogText();
  EXPECT_NE(log.find("InitSslCtx error!\r\n"), std::string::npos);
  EXPECT_NE(log.find("\n ssl init failed!\r\n"), std::string::npos);
}

// Each of the four ports held by another socket: the failure names the port's setting,
// address and number, and start-up ends before the logon to the central server.
TEST_F(GatewayFixture, PortInUseIsNamedAndEndsStartUpBeforeTheLogon) {
  const struct {
    int offset;  // from GatePort
    const char* call;
    const char* setting;
  } cases[] = {
      {0, "bind()", "GatePort"},
      {1, "bind()", "GatePort+1"},
      {3, "bind()", "FastFTPPort"},
      {2, "http_ListenSocket bind()", "GatePort+2"},
  };
  for (const auto& c : cases) {
    const auto held = static_cast<uint16_t>(port_ + c.offset);
    SCOPED_TRACE(held);
    platform::UniqueFd blocker = platform::NewTcpSocket();
    ASSERT_EQ(platform::BindIpv4(blocker.get(), "127.0.0.1", held), 0);
    ASSERT_EQ(platform::Listen(blocker.get(), 1), 0);
    parts_.logon = -1;
    parts_.logon_message = "the logon was tried";
    const size_t errors_before = status_.errors().size();
    EXPECT_EQ(RunToEnd({"veldgate", "-debug", "gate1", "pw", "1234"}), platform::kExitPortInUse);
    const std::string text = std::string(c.call) + " failed with error 98: cannot listen on " +
                             "127.0.0.1:" + std::to_string(held) + " (" + c.setting +
                             "): " + strerror(EADDRINUSE) + "\n";
    EXPECT_EQ(ErrorFile(), text);
    ASSERT_EQ(status_.errors().size(), errors_before + 1);
    EXPECT_EQ(status_.errors().back(), text);
    EXPECT_EQ(LogText().find("the logon was tried"), std::string::npos);
    EXPECT_NE(LogText().find("Service is ended! Thank you use VeldGate!\r\n"), std::string::npos);
    gateway_.reset();
  }
}

TEST_F(GatewayFixture, AcceptsSessionsKeepsConsoleLocalAndStopsCleanly) {
  parts_.logon_message = "";
  StartRunning();
  Gateway& g = *gateway_;
  EXPECT_EQ(ErrorFile(), "");  // the outcome of the logon (empty here) replaces old text

  platform::UniqueFd op = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(op.valid());
  ASSERT_TRUE(WaitForSessions(g, 1));
  {
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    SessionRecord* s = g.PtrThreadList.GetHeadData();
    EXPECT_EQ(s->kind, kKindOperator);
    EXPECT_EQ(s->ssl_status, kSslNew);
    EXPECT_STREQ(s->peer_address, "127.0.0.1");
    EXPECT_STREQ(s->gate_user, "gate1   ");
    EXPECT_EQ(strlen(s->connect_time), 14u);
  }

  // The console port keeps only 127.0.0.1, not another loopback address.
  platform::UniqueFd foreign = ConnectFrom("127.0.0.2", port_ + 1);
  ASSERT_TRUE(foreign.valid());
  EXPECT_TRUE(ClosedByPeer(foreign.get()));
  platform::UniqueFd console = ConnectFrom("127.0.0.1", port_ + 1);
  ASSERT_TRUE(WaitForSessions(g, 2));
  {
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    SessionRecord* s = g.PtrThreadList.GetHeadData();
    EXPECT_EQ(s->kind, kKindGateAdmin);
    EXPECT_EQ(std::string(s->connect_time), platform::Utf8ToGbk("尚未登陆"));
  }

  // A client that leaves takes its record with it.
  op.Reset();
  ASSERT_TRUE(WaitForSessions(g, 1));

  platform::UniqueFd http = ConnectFrom("127.0.0.1", port_ + 2);
  platform::UniqueFd ftp = ConnectFrom("127.0.0.1", port_ + 3);
  ASSERT_TRUE(http.valid() && ftp.valid());
  ASSERT_TRUE(WaitForSessions(g, 2));  // console + fast FTP

  StopAndJoin();
  EXPECT_EQ(exit_status_, platform::kExitOk);
  EXPECT_TRUE(ClosedByPeer(console.get()));
  EXPECT_TRUE(ClosedByPeer(http.get()));
  EXPECT_EQ(g.PtrThreadList.GetCount(), 0);
  EXPECT_EQ(g.PtrHttpList.GetCount(), 0);
  std::string log = LogText();
  size_t started = log.find("Service is started!\r\n");
  size_t stop = log.find("User stop veldgate service ! \r\n");
  size_t ended = log.find("Service is ended! Thank you use VeldGate!\r\n");
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(stop, std::string::npos);
  ASSERT_NE(ended, std::string::npos);
  EXPECT_LT(started, stop);
  EXPECT_LT(stop, ended);
  // The stop event wakes the held connections as well, so EndSession may find the table
  // already empty (the closing pause and line) or still holding sessions that leave
  // during its rounds (the early "No Threads" return): either way its walk ends before
  // the service does. end_session_test covers each ending on its own.
  const size_t walk = log.find("EndSession:", stop);
  ASSERT_NE(walk, std::string::npos) << log;
  size_t walked = log.find("EndAllSession return TRUE!\r\n", walk);
  if (walked == std::string::npos) walked = log.find("No Threads in Gate!\r\n", walk);
  EXPECT_LT(walked, ended) << log;
}

// TCP_NODELAY of a socket the gateway holds (-1 when it cannot be read).
int NoDelayOf(int fd) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
  return value != 0 ? 1 : 0;
}

// Waits until the business-hall table holds `count` records.
bool WaitForHttpSessions(Gateway& g, int count) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> guard(g.httpTableLock);
      if (g.PtrHttpList.GetCount() == count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Accepted client sockets of the operator and the business-hall port carry TCP_NODELAY
// as the TcpNoDelay setting says (missing: on).
class AcceptedNoDelayTest : public GatewayFixture, public ::testing::WithParamInterface<int> {};

TEST_P(AcceptedNoDelayTest, FollowsTheSetting) {
  const int stored = GetParam();
  if (stored >= 0) registry_->CreateKey()->SetDword("TcpNoDelay", static_cast<uint32_t>(stored));
  const int expected = stored == 0 ? 0 : 1;
  StartRunning();
  Gateway& g = *gateway_;
  platform::UniqueFd op = ConnectFrom("127.0.0.1", port_);
  platform::UniqueFd http = ConnectFrom("127.0.0.1", port_ + 2);
  ASSERT_TRUE(op.valid() && http.valid());
  ASSERT_TRUE(WaitForSessions(g, 1));
  ASSERT_TRUE(WaitForHttpSessions(g, 1));
  {
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    EXPECT_EQ(NoDelayOf(g.PtrThreadList.GetHeadData()->client_socket), expected);
  }
  {
    std::lock_guard<std::mutex> guard(g.httpTableLock);
    EXPECT_EQ(NoDelayOf(g.PtrHttpList.GetHeadData()->client_socket), expected);
  }
  StopAndJoin();
}

INSTANTIATE_TEST_SUITE_P(Settings, AcceptedNoDelayTest, ::testing::Values(-1, 1, 0));

TEST_F(GatewayFixture, StopRequestedDuringStartUpIsHonouredOnceRunning) {
  Gateway& g = MakeGateway();
  StopGateway(g);  // before start-up has even begun
  auto begin = std::chrono::steady_clock::now();
  char a0[] = "veldgate", a1[] = "-debug", a2[] = "gate1", a3[] = "pw", a4[] = "1234";
  char* argv[] = {a0, a1, a2, a3, a4};
  EXPECT_EQ(RunGateway(g, 5, argv), platform::kExitOk);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_NE(LogText().find("Service is ended!"), std::string::npos);
}

}  // namespace
}  // namespace veld
