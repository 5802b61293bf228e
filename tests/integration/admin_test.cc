// veld admin end to end: kestra-sim, veldgate and veld as real processes on loopback, on an
// instance made by veldgate-setup. A group made, changed and given rights through veld is
// what the gateway's tables hold afterwards (its leader logs in with the password veld
// set), and a PIN change leaves a gateway that starts with the new PIN only.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempRoot;

struct VeldRun {
  int status = -1;
  std::string output;
};

class AdminTest : public testing::InstanceTest {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_,
                                     testing::OperatorInGroup({"--ext-ftp-right"}), &out),
              0)
        << out;
    testing::WriteFile(root_.Sub("secret"), "secret\n");
    testing::WriteFile(root_.Sub("gpw"), "gpw\n");
    testing::WriteFile(root_.Sub("lpw2"), "leader2\n");
    testing::WriteFile(root_.Sub("lpw3"), "leader3!\n");
    testing::WriteFile(root_.Sub("pin-old"), "1234\n");
    testing::WriteFile(root_.Sub("pin-new"), "Abc98765\n");
    testing::WriteFile(root_.Sub("pin-bad"), "4321\n");
    ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_));
    StartGateway("1234");
  }

  void TearDown() override {
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(ReadFile(root_.Sub("gate.out"))), "");
    EXPECT_EQ(testing::SanitizerReport(ReadFile(root_.Sub("sim.out"))), "");
  }

  void StartGateway(const std::string& pin) {
    ASSERT_TRUE(gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", pin},
                            {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << ReadFile(root_.Sub("gate.out"));
  }

  // veld with `args`, logged in as `user` with the password in the file `password`.
  VeldRun Veld(std::vector<std::string> args, const std::string& user, const std::string& password,
               bool console = false) {
    args.insert(args.begin(), testing::BinDir() + "/veld");
    for (const std::string& a :
         {std::string("--port"), std::to_string(gate_port_), std::string("-u"), user,
          std::string("--password-file"), root_.Sub(password), std::string("--timeout"),
          std::string("20")}) {
      args.push_back(a);
    }
    if (console) args.push_back("--console");
    VeldRun run;
    run.status = RunProgram(args, {}, &run.output, 60000);
    return run;
  }

  // The gate administrator on the console port.
  VeldRun Admin(std::vector<std::string> args) {
    args.insert(args.begin(), "admin");
    return Veld(args, "GATE0001", "secret", true);
  }
};

TEST_F(AdminTest, AGroupMadeAndChangedThroughVeldIsWhatTheGatewayHolds) {
  VeldRun run = Admin({"group", "add", "GRP2", "--name", "二组", "--field2", "desk",
                       "--new-password-file", root_.Sub("lpw2")});
  ASSERT_EQ(run.status, 0) << run.output;
  run = Veld({"login", "--json"}, "GRP2", "lpw2");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"kind_name\":\"group leader\""), std::string::npos) << run.output;

  // Changing one field keeps the others; the password becomes the one given.
  run = Admin(
      {"group", "change", "GRP2", "--field4", "F4", "--new-password-file", root_.Sub("lpw3")});
  ASSERT_EQ(run.status, 0) << run.output;
  run = Admin({"group", "show", "grp2", "--json"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(R"("group":"GRP2","name":"二组","field2":"desk","field4":"F4")"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Veld({"login"}, "GRP2", "lpw2").status, 1);
  EXPECT_EQ(Veld({"login"}, "GRP2", "lpw3").status, 0);

  // Rights, listed back as the tables hold them.
  run = Admin(
      {"group", "right", "grant", "GRP2", "--domain", "BANK", "--name", "QUOTE", "--type", "**"});
  EXPECT_EQ(run.status, 0) << run.output;
  run = Admin({"group", "ftp-right", "grant", "GRP2", "--mailbox", "********", "--path", "*.txt",
               "--rights", "1100"});
  EXPECT_EQ(run.status, 0) << run.output;
  run = Veld({"admin", "group", "right", "list", "GRP2", "--json"}, "GRP2", "lpw3");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(
      run.output.find(
          R"("rights":[{"group":"GRP2","domain":"BANK","name":"QUOTE","type":"**","kind":"S"}])"),
      std::string::npos)
      << run.output;
  run = Admin({"group", "ftp-right", "list", "GRP2"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("GRP2  ********  *.txt  1100    upload, download"), std::string::npos)
      << run.output;

  // Refusals come back with the gateway's code and text.
  run = Admin({"group", "add", "grp2", "--new-password-file", root_.Sub("lpw2")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("refused with RETCODE E008: 该组已经存在!"), std::string::npos)
      << run.output;
  run = Veld({"admin", "group", "list"}, "GRP2", "lpw3");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("RETCODE E001: 该操作员无此权限!"), std::string::npos) << run.output;

  // Deleting the group ends its leader's logins.
  run = Admin({"group", "del", "GRP2"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Veld({"login"}, "GRP2", "lpw3").status, 1);
}

// The operator commands against the gateway's operator services: veld builds the bodies
// from the record layouts on its own, so what lands in the tables shows that both sides
// read the same bytes.
TEST_F(AdminTest, OperatorsMadeAndGivenRightsThroughVeldAreWhatTheGatewayHolds) {
  testing::WriteFile(root_.Sub("op2pw"), "op2pw\n");
  testing::WriteFile(root_.Sub("op2new"), "op2new!\n");
  VeldRun run = Veld(
      {"admin", "user", "add", "OP2", "--name", "张三", "--new-password-file", root_.Sub("op2pw")},
      "grp1", "gpw");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Veld({"login"}, "OP2", "op2pw").status, 0);

  // The group's list shows the new operator, never a password digest.
  run = Veld({"admin", "user", "list", "--json"}, "grp1", "gpw");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"user\":\"OP2\""), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\"name\":\"张三\""), std::string::npos) << run.output;

  // A right of the operator needs one of the group; the list reads it back.
  run = Veld(
      {"admin", "right", "grant", "OP2", "--domain", "BANK", "--name", "QUOTE", "--type", "01"},
      "grp1", "gpw");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("RETCODE E001"), std::string::npos) << run.output;
  run = Admin(
      {"group", "right", "grant", "grp1", "--domain", "BANK", "--name", "QUOTE", "--type", "**"});
  ASSERT_EQ(run.status, 0) << run.output;
  run = Veld(
      {"admin", "right", "grant", "OP2", "--domain", "BANK", "--name", "QUOTE", "--type", "01"},
      "grp1", "gpw");
  EXPECT_EQ(run.status, 0) << run.output;
  run = Veld({"admin", "right", "list", "OP2"}, "grp1", "gpw");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("QUOTE"), std::string::npos) << run.output;

  // The operator changes his own password and logs in with the new one only.
  run =
      Veld({"admin", "user", "passwd", "--new-password-file", root_.Sub("op2new")}, "OP2", "op2pw");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Veld({"login"}, "OP2", "op2pw").status, 1);
  EXPECT_EQ(Veld({"login"}, "OP2", "op2new").status, 0);
  run = Veld({"admin", "user", "show", "op1"}, "OP2", "op2new");
  EXPECT_EQ(run.status, 1) << run.output;  // an operator reads only his own record

  // Deleting the operator (mirrored to the central server first) ends his logins.
  run = Veld({"admin", "user", "del", "OP2"}, "grp1", "gpw");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Veld({"login"}, "OP2", "op2new").status, 1);

  testing::WriteFile(root_.Sub("pw1"), "pw1\n");
  run = Veld({"admin", "info", "--json"}, "op1", "pw1");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(AdminTest, APinChangeLeavesAGatewayThatStartsWithTheNewPinOnly) {
  VeldRun run = Admin({"pin", "change", "--old-pin-file", root_.Sub("pin-bad"), "--new-pin-file",
                       root_.Sub("pin-new")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("RETCODE E113: 旧PIN错误!"), std::string::npos) << run.output;

  run = Admin({"pin", "change", "--old-pin-file", root_.Sub("pin-old"), "--new-pin-file",
               root_.Sub("pin-new")});
  ASSERT_EQ(run.status, 0) << run.output;

  gate_.Signal(SIGINT);
  ASSERT_EQ(gate_.Wait(60000), 0);
  // The old PIN no longer opens the instance.
  std::string out;
  RunProgram({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
             {"VELDGATE_ROOT=" + root_.path()}, &out, 60000);
  EXPECT_FALSE(testing::WaitForListening(gate_port_, 100)) << out;

  // The new one does, and every table reads under it: the operator and the leader log in.
  StartGateway("Abc98765");
  run = Veld({"login"}, "op1", "gpw");
  EXPECT_EQ(run.status, 1) << run.output;  // a wrong password is still refused
  testing::WriteFile(root_.Sub("pw1"), "pw1\n");
  EXPECT_EQ(Veld({"login"}, "op1", "pw1").status, 0);
  EXPECT_EQ(Veld({"login"}, "grp1", "gpw").status, 0);
}

}  // namespace
}  // namespace veld
