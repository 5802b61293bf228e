// veldgate's exit statuses as a script or systemd sees them: each failed start exits with
// the status of its cause and says on stderr what it was; a clean stop exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/exit_status.h"
#include "platform/socket.h"
#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::RunProgram;

std::string Veldgate() { return testing::BinDir() + "/veldgate"; }

// Any stat failure counts as absent, so a path that cannot be examined also reads as not existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Describes one failed-start cause. The flags choose what is prepared before veldgate runs, start
// holds its arguments, status is the expected exit status, and each text in says must appear
// somewhere in the output.
struct FailedStart {
  const char* name;
  bool instance;                   // made by veldgate-setup below the root
  bool simulator;                  // the central server runs
  bool hold_port;                  // GatePort is held by another socket
  std::vector<std::string> start;  // after "-debug"
  int status;
  std::vector<std::string> says;  // on the output (stderr, UTF-8); "%port" is GatePort
};

// Lets gtest name a row by its name in failure messages rather than printing the struct's bytes.
void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

// veldgate runs to completion inside each test through RunProgram, so only the simulator is
// stopped here.
class FailedStartTest : public testing::InstanceTestOf<::testing::TestWithParam<FailedStart>> {
 protected:
  void TearDown() override {
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
  }
};

TEST_P(FailedStartTest, ExitsWithTheStatusOfItsCauseAndSaysIt) {
  const FailedStart& c = GetParam();
  std::string out;
  // Preparation runs in this order: the instance, then the simulator, then the port holder, all
  // before veldgate starts.
  if (c.instance) {
    ASSERT_EQ(testing::SetupInstance(root_, "gate1", gate_port_, sim_port_, {}, &out), 0) << out;
  }
  if (c.simulator) {
    ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_, "0000000000", "gate1"));
  }
  // Declared at function scope, so the listening socket stays open for the whole veldgate run.
  // Binding and listening first makes veldgate's own bind fail with error 98, which the
  // port_in_use row expects.
  platform::UniqueFd holder;
  if (c.hold_port) {
    holder = platform::NewTcpSocket();
    ASSERT_EQ(platform::BindIpv4(holder.get(), "127.0.0.1", gate_port_), 0);
    ASSERT_EQ(platform::Listen(holder.get(), 1), 0);
  }
  std::vector<std::string> args = {Veldgate(), "-debug"};
  args.insert(args.end(), c.start.begin(), c.start.end());
  // NOTIFY_SOCKET is set empty, which overrides any value the test process inherited.
  EXPECT_EQ(RunProgram(args, {"VELDGATE_ROOT=" + root_.path(), "NOTIFY_SOCKET="}, &out, 60000),
            c.status)
      << out;
  for (std::string says : c.says) {
    const size_t at = says.find("%port");
    if (at != std::string::npos) says.replace(at, 5, std::to_string(gate_port_));
    EXPECT_NE(out.find(says), std::string::npos) << says << "\n" << out;
  }
  // Each failed start must print this line, built from the expected status and its meaning,
  // newline included.
  const std::string status_line = "veldgate: exit status " + std::to_string(c.status) + ": " +
                                  platform::ExitStatusMeaning(c.status) + "\n";
  EXPECT_NE(out.find(status_line), std::string::npos) << out;
  if (!c.instance) {
    // Nothing was made below the root: no registry file, no folders.
    EXPECT_FALSE(Exists(root_.Sub("etc")));
    EXPECT_FALSE(Exists(root_.Sub("var")));
  }
  if (c.hold_port) {
    // The port was checked before the logon: the central server saw no one.
    // (The readiness probe of StartSimulator leaves a refused handshake only.)
    EXPECT_EQ(ReadFile(root_.Sub("sim.out")).find("handshake ok"), std::string::npos);
  }
  EXPECT_EQ(testing::SanitizerReport(out), "");
}

// Each test's suffix comes from the row's name through the last lambda, and gtest requires that
// name to be letters, digits or underscores. central_server_down has an instance but no simulator,
// so the logon fails. port_in_use runs the simulator so that the held port is the only cause.
// missing_arguments gives the user alone.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedStartTest,
    ::testing::Values(FailedStart{"missing_arguments",
                                  true,
                                  false,
                                  false,
                                  {"gate1"},
                                  platform::kExitUsage,
                                  {"veldgate.err: 无效的用户名及密码!\n"}},
                      FailedStart{"no_instance",
                                  false,
                                  false,
                                  false,
                                  {"gate1", "secret", "1234"},
                                  platform::kExitNoInstance,
                                  {"no instance below ", "; make one with veldgate-setup\n"}},
                      FailedStart{"wrong_pin",
                                  true,
                                  false,
                                  false,
                                  {"gate1", "secret", "9999"},
                                  platform::kExitPin,
                                  {"veldgate.err: 无效的Pin!\n"}},
                      FailedStart{"central_server_down",
                                  true,
                                  false,
                                  false,
                                  {"gate1", "secret", "1234"},
                                  platform::kExitCentral,
                                  {"veldgate.err: "}},
                      FailedStart{"port_in_use",
                                  true,
                                  true,
                                  true,
                                  {"gate1", "secret", "1234"},
                                  platform::kExitPortInUse,
                                  {"veldgate.err: bind() failed with error 98: cannot listen on "
                                   "127.0.0.1:%port (GatePort): Address already in use\n"}}),
    [](const ::testing::TestParamInfo<FailedStart>& param) { return param.param.name; });

class ExitStatusTest : public testing::InstanceTest {
 protected:
  // Points each program at this test's root and empties NOTIFY_SOCKET.
  std::vector<std::string> Env() const {
    return {"VELDGATE_ROOT=" + root_.path(), "NOTIFY_SOCKET="};
  }
};

TEST_F(ExitStatusTest, CleanStopBySigtermExitsZero) {
  std::string out;
  ASSERT_EQ(testing::SetupInstance(root_, "gate1", gate_port_, sim_port_, {}, &out), 0) << out;
  ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_, "0000000000", "gate1"));
  ASSERT_TRUE(
      gate_.Start({Veldgate(), "-debug", "gate1", "secret", "1234"}, Env(), root_.Sub("gate.out")));
  // Waiting for the listening port first means SIGTERM reaches a gateway that has finished
  // starting.
  ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << ReadFile(root_.Sub("gate.out"));
  gate_.Signal(SIGTERM);
  EXPECT_EQ(gate_.Wait(60000), platform::kExitOk) << ReadFile(root_.Sub("gate.out"));
  // Unlike the failed starts above, a clean stop prints no exit-status line.
  EXPECT_EQ(ReadFile(root_.Sub("gate.out")).find("veldgate: exit status"), std::string::npos);
  sim_.Signal(SIGTERM);
  sim_.Wait(5000);
}

TEST_F(ExitStatusTest, InstallNeedsAnInstanceAndASecondInstallFails) {
  std::string out;
  // Before any instance exists, -install fails with the no-instance status and leaves no etc
  // folder behind.
  EXPECT_EQ(RunProgram({Veldgate(), "-install"}, Env(), &out), platform::kExitNoInstance) << out;
  EXPECT_NE(out.find("no instance below " + root_.path()), std::string::npos) << out;
  EXPECT_FALSE(Exists(root_.Sub("etc")));

  ASSERT_EQ(testing::SetupInstance(root_, "gate1", gate_port_, sim_port_, {}, &out), 0) << out;
  EXPECT_EQ(RunProgram({Veldgate(), "-install"}, Env(), &out), platform::kExitOk) << out;
  // A second install of the same instance fails with the general failure status. A second -remove
  // fails the same way once the service is gone.
  EXPECT_EQ(RunProgram({Veldgate(), "-install"}, Env(), &out), platform::kExitFailure) << out;
  EXPECT_NE(out.find("CreateService failed - File exists (0x11)\n"), std::string::npos) << out;
  EXPECT_EQ(RunProgram({Veldgate(), "-remove"}, Env(), &out), platform::kExitOk) << out;
  EXPECT_EQ(RunProgram({Veldgate(), "-remove"}, Env(), &out), platform::kExitFailure) << out;
}

// The tools' command lines: a mistake is named and exits with the usage status.
TEST_F(ExitStatusTest, ToolsNameAMistakeAndExitWithTheUsageStatus) {
  const std::string setup = testing::BinDir() + "/veldgate-setup";
  const std::string start = testing::BinDir() + "/veldgate-start";
  const struct {
    std::vector<std::string> argv;
    const char* input;  // standard input, for veldgate-start's questions
    const char* says;
  } cases[] = {
      {{setup, "--root", root_.path(), "--pn", "1234"}, "", "unknown option --pn\n"},
      {{setup, "--root", root_.path(), "--pin", "1234", "--gate-prot=9000"},
       "",
       "unknown option --gate-prot\n"},
      {{setup, "--root", root_.path()}, "", "--pin is required"},
      {{setup, "--root", root_.path(), "--pin", "1234", "--gate-port", "port"}, "", "--gate-port"},
      {{start, "--no-start", "gate1"}, "\n1234\n", "the gate password is empty"},
      {{start, "--no-start", "gate1"}, "secret\n\n", "the PIN is empty"},
      {{start, "--no-start"}, "\nsecret\n1234\n", "the gate user is empty"},
      {{start, "--no-start", "--bogus"}, "", "--bogus"},
  };
  for (const auto& c : cases) {
    // Labels each failure with the row's last argument.
    SCOPED_TRACE(c.argv.back());
    // Answers are read one per line, in order. "\n1234\n" leaves the gate password empty and gives
    // the PIN 1234. With no user argument, as in the third veldgate-start row, the first line
    // answers for the user.
    testing::WriteFile(root_.Sub("answers"), c.input);
    std::string command;
    // Each argument is wrapped in single quotes and the line is run through /bin/sh, so standard
    // input can come from the answers file.
    for (const std::string& a : c.argv) command += "'" + a + "' ";
    std::string out;
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", command + "< " + root_.Sub("answers")}, Env(), &out),
              platform::kExitUsage)
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // Nothing was made or written by the refused commands.
  EXPECT_FALSE(Exists(root_.Sub("etc")));
  EXPECT_FALSE(Exists(root_.Sub("run/veldgate/start-params")));
}

}  // namespace
}  // namespace veld
