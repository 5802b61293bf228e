// veldgate as an administrator meets it: a real process below a fresh instance root.
#include <gtest/gtest.h>
#include <signal.h>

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
