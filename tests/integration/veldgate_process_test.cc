// veldgate as an administrator meets it: a real process below a fresh instance root.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include <string>

#include "platform/exit_status.h"
#include "platform/text_encoding.h"
#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempRoot;

// Path of the built gateway binary under the test bin directory, so every test runs the same
// executable.
std::string Veldgate() { return testing::BinDir() + "/veldgate"; }

class VeldgateProcessTest : public ::testing::Test {
 protected:
  // Every child gets this test's temporary root through VELDGATE_ROOT. NOTIFY_SOCKET is empty, so
  // the program has no notification socket; the usage test calls this running outside the service
  // manager.
  std::vector<std::string> Env() const {
    return {"VELDGATE_ROOT=" + root_.path(), "NOTIFY_SOCKET="};
  }

  // An instance made by veldgate-setup (gate user gate1, PIN 1234) with its ports on
  // loopback at a free range; returns GatePort.
  uint16_t WriteRegistry(const std::vector<std::string>& extra = {}) {
    // Four consecutive free ports are reserved because the debug run expects listeners on GatePort
    // through GatePort+3; the simulator port is chosen from that range.
    uint16_t port = testing::FreePortRange(4);
    sim_port_ = testing::FreeSimulatorPort(port);
    std::string out;
    // EXPECT rather than ASSERT, because this helper returns a value; a failed setup prints its
    // output and still returns the port.
    EXPECT_EQ(testing::SetupInstance(root_, "gate1", port, sim_port_, extra, &out), 0) << out;
    return port;
  }

  // The start-up error file below the instance root; tests compare it byte for byte with
  // GBK-encoded texts.
  std::string ErrorFile() const { return ReadFile(root_.Sub("var/lib/veldgate/veldgate.err")); }

  // The central server the gateway logs on to at start-up.
  void StartSimulator() {
    // The simulator is started for gate user gate1, the user that WriteRegistry set up. sim_port_
    // comes from WriteRegistry, so that call must come first. A failed ASSERT leaves only this
    // helper, not the test.
    ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_, "0000000000", "gate1"));
  }

  // Set by WriteRegistry and read by StartSimulator.
  uint16_t sim_port_ = 0;
  ChildProcess sim_;

  // Each test's own fresh root; every path below it goes through Sub.
  TempRoot root_;
};

TEST_F(VeldgateProcessTest, WithoutOptionPrintsUsageAndFailsOutsideTheServiceManager) {
  std::string out;
  // Without an option the program prints exactly this usage block and ends with the usage status.
  EXPECT_EQ(RunProgram({Veldgate()}, Env(), &out), platform::kExitUsage);
  EXPECT_EQ(out,
            "VeldGate -install          to install the service\n"
            "VeldGate -remove           to remove the service\n"
            "VeldGate -debug <params>   to run as a console app for debugging\n"
            "\nStartServiceCtrlDispatcher being called.\n"
            "This may take several seconds.  Please wait.\n");
  // Only the debug line of the help text is checked, so the rest of the help may change freely.
  EXPECT_EQ(RunProgram({Veldgate(), "--help"}, Env(), &out), 0);
  EXPECT_NE(out.find("-debug USER PASS PIN [EXTRA]"), std::string::npos);
}

TEST_F(VeldgateProcessTest, DebugWithTooFewParametersRecordsTheReason) {
  std::string out;
  WriteRegistry();
  // The upper-case, slash-prefixed spelling is still taken as the debug option, as the debug
  // banner checked below shows. With one parameter instead of user, password and PIN, the run ends
  // with the usage status and the GBK credentials text in the error file.
  EXPECT_EQ(RunProgram({Veldgate(), "/DEBUG", "a"}, Env(), &out), platform::kExitUsage);
  EXPECT_EQ(ReadFile(root_.Sub("var/lib/veldgate/veldgate.err")),
            platform::Utf8ToGbk("无效的用户名及密码!\r\n"));
  EXPECT_NE(out.find("Debugging VeldGate Service.\n"), std::string::npos);
}

TEST_F(VeldgateProcessTest, InstallAndRemoveTheUnit) {
  WriteRegistry();
  std::string out;
  // The mixed-case option is accepted. The unit file is written below the test root, and its
  // ExecStart names this binary.
  EXPECT_EQ(RunProgram({Veldgate(), "-Install"}, Env(), &out), 0);
  EXPECT_NE(out.find("VeldGate Service installed.\n"), std::string::npos) << out;
  std::string unit = ReadFile(root_.Sub("etc/systemd/system/VeldGateService.service"));
  EXPECT_NE(unit.find("ExecStart=" + Veldgate()), std::string::npos) << unit;

  EXPECT_EQ(RunProgram({Veldgate(), "-remove"}, Env(), &out), 0);
  EXPECT_NE(out.find("VeldGate Service removed.\n"), std::string::npos) << out;
  // An empty read stands for the unit file removed by -remove.
  EXPECT_EQ(ReadFile(root_.Sub("etc/systemd/system/VeldGateService.service")), "");
}

TEST_F(VeldgateProcessTest, DebugRunOpensFourPortsAndStopsOnCtrlC) {
  uint16_t port = WriteRegistry();
  StartSimulator();
  ChildProcess gate;
  std::string output = root_.Sub("veldgate.out");
  // Runs in debug mode with user, password and PIN on the command line; all output goes to
  // veldgate.out for the checks after the stop.
  ASSERT_TRUE(gate.Start({Veldgate(), "-debug", "gate1", "secret", "1234"}, Env(), output));
  // The PIN check and the SSL context passed on the way to the ports.
  for (int p : {0, 1, 2, 3}) {
    // Each of the four ports gets up to 10 s; streaming p names the offset that failed.
    EXPECT_TRUE(testing::WaitForListening(static_cast<uint16_t>(port + p), 10000)) << p;
  }
  // SIGINT stands for Ctrl-C at the console; the gateway must end its session and exit with status
  // 0 within 60 s.
  gate.Signal(SIGINT);
  EXPECT_EQ(gate.Wait(60000), 0);
  std::string out = ReadFile(output);
  // Each line is looked up anywhere in the output, not in order; for EndSession only the prefix is
  // checked.
  for (const char* line :
       {"InitSslCtx OK!\r\n", "Stopping VeldGate Service.\n", "User stop veldgate service ! \r\n",
        "EndSession:", "Service is normal end!\r\n",
        "Service is ended! Thank you use VeldGate!\r\n", "end!\r\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
}  // namespace veld

namespace veld {
namespace {

// Stands in for systemd's notification socket: collects what the service reports.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // A datagram Unix socket, the kind of socket the service writes its state lines to.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts paths longer than sun_path, so the path passed in must fit and must match the
    // one given in NOTIFY_SOCKET.
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() { close(fd_); }
  // Waits up to `timeout_ms` for a message that contains `what`; returns all received.
  bool WaitFor(const std::string& what, int timeout_ms) {
    // Polls in 100 ms slices until the deadline. Every datagram is added to received_ with a
    // separator, matching or not, so received() also shows earlier messages. `what` must lie
    // within a single datagram.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an error just starts the next slice, so the wait can run up to about 100 ms
      // past the deadline.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      received_ += std::string(buffer, static_cast<size_t>(n)) + "\n---\n";
      if (std::string(buffer, static_cast<size_t>(n)).find(what) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  const std::string& received() const { return received_; }

 private:
  std::string path_;
  int fd_;
  std::string received_;
};

// veldgate-start leaves the start parameters; the service, run without arguments, reads them,
// reports READY=1, listens on GatePort and removes the file. SIGTERM then brings STOPPING=1 and
// exit status 0.
TEST_F(VeldgateProcessTest, ServiceRunReadsItsStartParametersOnceAndReportsToSystemd) {
  uint16_t port = WriteRegistry();
  StartSimulator();
  std::string out;
  // The start helper leaves the parameters; standard input answers its questions.
  testing::WriteFile(root_.Sub("answers"), "gate1\nsecret\n1234\n");
  // Runs through /bin/sh so that the answers file can be redirected to the helper's standard
  // input.
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        testing::BinDir() + "/veldgate-start --no-start < " + root_.Sub("answers")},
                       Env(), &out),
            0)
      << out;
  // Bound before the gateway starts, so no early datagram is lost.
  NotifySocket notify(root_.Sub("notify.sock"));
  std::vector<std::string> env = {"VELDGATE_ROOT=" + root_.path(),
                                  "NOTIFY_SOCKET=" + root_.Sub("notify.sock")};
  ChildProcess gate;
  ASSERT_TRUE(gate.Start({Veldgate()}, env, root_.Sub("service.out")));
  ASSERT_TRUE(notify.WaitFor("READY=1", 10000)) << notify.received();
  EXPECT_TRUE(testing::WaitForListening(port, 5000));
  EXPECT_EQ(ReadFile(root_.Sub("run/veldgate/start-params")), "");  // read and removed
  gate.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10000)) << notify.received();
  EXPECT_EQ(gate.Wait(60000), 0);
  // Checked on everything collected, because the timeout extension may come in any datagram;
  // 3000000 µs is 3 s.
  EXPECT_NE(notify.received().find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos);
}

// Without a start-params file the service ends with the usage status, writes the GBK credentials
// text, and reports STATUS=stopped within 1 s.
TEST_F(VeldgateProcessTest, ServiceRunWithoutStartParametersRecordsTheReason) {
  WriteRegistry();
  NotifySocket notify(root_.Sub("notify.sock"));
  std::string out;
  EXPECT_EQ(
      RunProgram({Veldgate()},
                 {"VELDGATE_ROOT=" + root_.path(), "NOTIFY_SOCKET=" + root_.Sub("notify.sock")},
                 &out),
      platform::kExitUsage);
  EXPECT_EQ(ReadFile(root_.Sub("var/lib/veldgate/veldgate.err")),
            platform::Utf8ToGbk("无效的用户名及密码!\r\n"));
  EXPECT_TRUE(notify.WaitFor("STATUS=stopped", 1000)) << notify.received();
}

// Started by systemd below a root without an instance, the service says so, makes
// nothing, removes the start parameters left for it, and systemd sees the status and
// the error number.
TEST_F(VeldgateProcessTest, ServiceRunWithoutInstanceMakesNoneAndSaysSo) {
  NotifySocket notify(root_.Sub("notify.sock"));
  const std::string root = root_.Sub("mistyped");
  // The mistyped root holds only the start parameters, as if the service had been pointed at the
  // wrong directory.
  testing::WriteFile(root + "/run/veldgate/start-params", "gate1\nsecret\n1234\n");
  std::string out;
  EXPECT_EQ(
      RunProgram({Veldgate()},
                 {"VELDGATE_ROOT=" + root, "NOTIFY_SOCKET=" + root_.Sub("notify.sock")}, &out),
      platform::kExitNoInstance);
  EXPECT_NE(out.find("no instance below " + root + "/; make one with veldgate-setup\n"),
            std::string::npos)
      << out;
  // The trailing newline makes the match exact, so ERRNO=20 would not count.
  EXPECT_TRUE(notify.WaitFor("ERRNO=2\n", 1000)) << notify.received();
  EXPECT_NE(access((root + "/run/veldgate/start-params").c_str(), F_OK), 0);
  // Neither etc nor var exists afterwards, so no part of an instance was created below the wrong
  // root.
  EXPECT_NE(access((root + "/etc").c_str(), F_OK), 0);
  EXPECT_NE(access((root + "/var").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace veld

namespace veld {
namespace {

// Start-up refusals of the crypto start-up, each with its text in the start-up error
// file and nothing listening afterwards.
struct RefusalCase {
  // Also becomes the test name after the name generator below replaces spaces.
  const char* name;
  std::vector<std::string> setup_extra;  // more veldgate-setup options
  std::vector<std::string> start;        // user, password, PIN
  // When set, GatePin.dat is overwritten with junk after setup and before the run.
  bool damage_pin_file;
  const char* error_file;  // UTF-8
  // Expected exit status of the debug run.
  int exit_status;
};

// gtest prints the parameter with this function, so failures name the case instead of dumping its
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CryptoStartupRefusalTest : public VeldgateProcessTest,
                                 public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CryptoStartupRefusalTest, StartUpEndsWithTheText) {
  const RefusalCase& c = GetParam();
  // Extra setup options go to veldgate-setup. Then the debug run takes user, password and PIN from
  // the case and must stop at the crypto start-up.
  uint16_t port = WriteRegistry(c.setup_extra);
  if (c.damage_pin_file) {
    testing::WriteFile(root_.Sub("var/lib/veldgate/Data/GatePin.dat"), "not a PIN file");
  }
  std::vector<std::string> args = {Veldgate(), "-debug"};
  args.insert(args.end(), c.start.begin(), c.start.end());
  std::string out;
  EXPECT_EQ(RunProgram(args, Env(), &out), c.exit_status);
  EXPECT_EQ(ErrorFile(), platform::Utf8ToGbk(c.error_file)) << out;
  // Only GatePort is probed, and briefly, because the run has already ended.
  EXPECT_FALSE(testing::WaitForListening(port, 100));
}

// Four cases: two PIN refusals end with kExitPin, and two certificate refusals end with
// kExitCrypto. For the expired case, setup dates are given so the certificate's validity lies
// entirely in the past.
INSTANTIATE_TEST_SUITE_P(
    Instances, CryptoStartupRefusalTest,
    ::testing::Values(
        RefusalCase{
            "wrong PIN", {}, {"gate1", "pw", "9999"}, false, "无效的Pin!\r\n", platform::kExitPin},
        RefusalCase{"damaged PIN file",
                    {},
                    {"gate1", "pw", "1234"},
                    true,
                    "Pin文件被破坏,或无效!\r\n",
                    platform::kExitPin},
        RefusalCase{"certificate of another gate user",
                    {},
                    {"gate2", "pw", "1234"},
                    false,
                    "您输入的用户名与用户证书不匹配!",
                    platform::kExitCrypto},
        RefusalCase{
            "expired certificate",
            {"--not-before", "20200101", "--not-after", "20210101"},
            {"gate1", "pw", "1234"},
            false,
            "当前系统日期超出了证书有效期范围无法登录到VELD服务器,可能是系统日期设置不正确或证书"
            "已过期!",
            platform::kExitCrypto}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) {
      std::string name = param.param.name;
      // gtest test names may not contain spaces: "wrong PIN" becomes "wrong_PIN".
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

}  // namespace
}  // namespace veld
