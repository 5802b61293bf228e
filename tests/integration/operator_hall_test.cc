// Operator management mirrored to the business hall, end to end: a group leader deletes an
// operator through veld, veldgate forwards the deletion to kestra-sim on the leader's own
// server link, and the operator is gone, or, with the simulator refusing business-hall
// requests, the leader sees the refusal and the operator stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::RunProgram;
using testing::WriteFile;

class OperatorHallTest : public testing::InstanceTest {
 protected:
  void SetUp() override {
    WriteFile(root_.Sub("op1.pw"), "pw1\n");
    WriteFile(root_.Sub("grp1.pw"), "gpw\n");
    OperatorRecord body{};
    snprintf(body.GroupCode, sizeof body.GroupCode, "grp1");
    snprintf(body.UserCode, sizeof body.UserCode, "op1");
    std::string wire(kOperatorRecordLen, ' ');
    EncodeRecord(body, kOperatorRecordOut, wire.data(), wire.size());
    WriteFile(root_.Sub("delete-op1.dat"), wire);
  }
  void TearDown() override {
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
  }

  // An instance with operator op1 in group grp1, the simulator with `behaviour`, veldgate.
  void Start(const std::string& behaviour) {
    std::string out;
    ASSERT_EQ(testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_,
                                     testing::OperatorInGroup(), &out),
              0)
        << out;
    ASSERT_TRUE(
        testing::StartSimulator(sim_, root_, sim_port_, "0000000000", "GATE0001", "", behaviour));
    ASSERT_TRUE(
        gate_.Start({testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
                    {"VELDGATE_ROOT=" + root_.path()}, root_.Sub("gate.out")));
    ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << ReadFile(root_.Sub("gate.out"));
  }

  std::vector<std::string> Veld(const std::string& command, const std::string& user) {
    return {testing::BinDir() + "/veld",
            command,
            "-u",
            user,
            "--port",
            std::to_string(gate_port_),
            "--password-file",
            root_.Sub(user + ".pw"),
            "--timeout",
            "60"};
  }
  // The leader grp1 deletes op1; returns veld's exit status, its output in *out.
  int DeleteOp1(std::string* out) {
    std::vector<std::string> args = Veld("local", "grp1");
    args.insert(args.end(), {"--name", "OPERATOR_MANAGER", "--type", "04", "--data-file",
                             root_.Sub("delete-op1.dat")});
    return RunProgram(args, {}, out);
  }
  int LogInOp1() {
    std::string out;
    return RunProgram(Veld("login", "op1"), {}, &out);
  }
};

TEST_F(OperatorHallTest, ADeletedOperatorIsGoneFromTheBusinessHallAndTheGateway) {
  Start("[Hall]\nop1 = KESTRA/QUERY/01/1\n");
  ASSERT_EQ(LogInOp1(), 0);
  std::string out;
  ASSERT_EQ(DeleteOp1(&out), 0) << out;
  EXPECT_NE(out.find("retcode: 0000"), std::string::npos) << out;
  const std::string sim_log = ReadFile(root_.Sub("sim.out"));
  EXPECT_NE(sim_log.find("recv 22 "), std::string::npos) << sim_log;
  EXPECT_NE(sim_log.find("business hall DelYYTUsr account=op1 "), std::string::npos) << sim_log;
  EXPECT_EQ(LogInOp1(), 1);
}

TEST_F(OperatorHallTest, ADeletionTheBusinessHallRefusesChangesNothing) {
  Start("[Hall]\nop1 = KESTRA/QUERY/01/1\n[Behaviour]\nHallRefuse = 7\n");
  std::string out;
  EXPECT_EQ(DeleteOp1(&out), 1) << out;
  EXPECT_NE(out.find("retcode: E001"), std::string::npos) << out;
  EXPECT_NE(out.find("DelYYTUsr[0007-refused by the simulator]!"), std::string::npos) << out;
  EXPECT_EQ(LogInOp1(), 0);
}

}  // namespace
}  // namespace veld
