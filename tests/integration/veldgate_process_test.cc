// veldgate as an administrator meets it: a real process below a fresh instance root.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include <string>

#include "platform/text_encoding.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempRoot;

std::string Veldgate() { return testing::BinDir() + "/veldgate"; }

class VeldgateProcessTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"VELDGATE_ROOT=" + root_.path(), "NOTIFY_SOCKET="};
  }

  // A registry that puts the ports on loopback at a free range.
  uint16_t WriteRegistry() {
    uint16_t port = testing::FreePortRange(4);
    char text[512];
    snprintf(text, sizeof text,
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\r\n"
             "\"GatePort\"=dword:%08x\r\n\"FastFTPPort\"=dword:%08x\r\n"
             "\"ListenAddress\"=\"127.0.0.1\"\r\n",
             port, port + 3);
    testing::WriteFile(root_.Sub("etc/veldgate/VELDBASE.reg"), text);
    return port;
  }

  TempRoot root_;
};

TEST_F(VeldgateProcessTest, WithoutOptionPrintsUsageAndFailsOutsideTheServiceManager) {
  std::string out;
  EXPECT_EQ(RunProgram({Veldgate()}, Env(), &out), 1);
  EXPECT_EQ(out,
            "VeldGate -install          to install the service\n"
            "VeldGate -remove           to remove the service\n"
            "VeldGate -debug <params>   to run as a console app for debugging\n"
            "\nStartServiceCtrlDispatcher being called.\n"
            "This may take several seconds.  Please wait.\n");
  EXPECT_EQ(RunProgram({Veldgate(), "--help"}, Env(), &out), 0);
  EXPECT_NE(out.find("-debug USER PASS PIN [EXTRA]"), std::string::npos);
}

TEST_F(VeldgateProcessTest, DebugWithTooFewParametersRecordsTheReason) {
  std::string out;
  EXPECT_EQ(RunProgram({Veldgate(), "/DEBUG", "a"}, Env(), &out), 0);
  EXPECT_EQ(ReadFile(root_.Sub("var/lib/veldgate/veldgate.err")),
            platform::Utf8ToGbk("无效的用户名及密码!\r\n"));
  EXPECT_NE(out.find("Debugging VeldGate Service.\n"), std::string::npos);
}

TEST_F(VeldgateProcessTest, InstallAndRemoveTheUnit) {
  std::string out;
  EXPECT_EQ(RunProgram({Veldgate(), "-Install"}, Env(), &out), 0);
  EXPECT_NE(out.find("VeldGate Service installed.\n"), std::string::npos) << out;
  std::string unit = ReadFile(root_.Sub("etc/systemd/system/VeldGateService.service"));
  EXPECT_NE(unit.find("ExecStart=" + Veldgate()), std::string::npos) << unit;

  EXPECT_EQ(RunProgram({Veldgate(), "-remove"}, Env(), &out), 0);
  EXPECT_NE(out.find("VeldGate Service removed.\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(root_.Sub("etc/systemd/system/VeldGateService.service")), "");
}

TEST_F(VeldgateProcessTest, DebugRunOpensFourPortsAndStopsOnCtrlC) {
  uint16_t port = WriteRegistry();
  ChildProcess gate;
  std::string output = root_.Sub("veldgate.out");
  ASSERT_TRUE(gate.Start({Veldgate(), "-debug", "gate1", "pw", "1234"}, Env(), output));
  for (int p : {0, 1, 2, 3}) {
    EXPECT_TRUE(testing::WaitForListening(static_cast<uint16_t>(port + p), 10000)) << p;
  }
  gate.Signal(SIGINT);
  EXPECT_EQ(gate.Wait(60000), 0);
  std::string out = ReadFile(output);
  for (const char* line : {"Stopping VeldGate Service.\n", "User stop veldgate service ! \r\n",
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
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() { close(fd_); }
  // Waits up to `timeout_ms` for a message that contains `what`; returns all received.
  bool WaitFor(const std::string& what, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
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

TEST_F(VeldgateProcessTest, ServiceRunReadsItsStartParametersOnceAndReportsToSystemd) {
  uint16_t port = WriteRegistry();
  std::string out;
  // The start helper leaves the parameters; standard input answers its questions.
  testing::WriteFile(root_.Sub("answers"), "gate1\nsecret\n1234\n");
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        testing::BinDir() + "/veldgate-start --no-start < " + root_.Sub("answers")},
                       Env(), &out),
            0)
      << out;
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
  EXPECT_NE(notify.received().find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos);
}

TEST_F(VeldgateProcessTest, ServiceRunWithoutStartParametersRecordsTheReason) {
  WriteRegistry();
  NotifySocket notify(root_.Sub("notify.sock"));
  std::string out;
  EXPECT_EQ(
      RunProgram({Veldgate()},
                 {"VELDGATE_ROOT=" + root_.path(), "NOTIFY_SOCKET=" + root_.Sub("notify.sock")},
                 &out),
      0);
  EXPECT_EQ(ReadFile(root_.Sub("var/lib/veldgate/veldgate.err")),
            platform::Utf8ToGbk("无效的用户名及密码!\r\n"));
  EXPECT_TRUE(notify.WaitFor("STATUS=stopped", 1000)) << notify.received();
}

}  // namespace
}  // namespace veld
