// Write errors in the audit logs of a running gateway: veldgate runs with the fault shim
// (tests/sweep/fault_shim.cc) loaded, which fails a write of its request log or its
// signature logs, or fills the disk under them; workstations keep sending signed requests.
// Every request must still be answered, the logs must hold whole records only (losing
// just the records whose write failed), and the gateway log must name what was lost.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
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
using testing::WriteFile;

constexpr size_t kReqLogHeader = 968;  // header and 14 field descriptors
constexpr size_t kReqLogRecord = 202;
constexpr size_t kSigIndexRecord = 57;
constexpr int kRequests = 3;
constexpr size_t kData = 500;

struct LogFault {
  const char* name;
  const char* match;    // the files the shim watches
  const char* number;   // which of their writes fails
  bool disk_full;       // and every one after it
  int request_records;  // records the request log keeps of the 2 * kRequests
  int sig_entries;      // signature-log entries kept of the kRequests verified replies
};

// The request log's first write is its header at start-up; records follow one write each.
// A signature-log entry is written as its signed bytes, its signature, then its index
// record.
const LogFault kFaults[] = {
    {"FirstRequestRecordFails", "AppLog", "2", false, 2 * kRequests - 1, kRequests},
    {"SecondSignatureFails", "Sig", "5", false, 2 * kRequests, kRequests - 1},
    {"DiskFillsUnderBothLogs", "AppLog:Sig", "3", true, 1, 0},
};

class LogFaultTest : public testing::InstanceTestOf<::testing::TestWithParam<LogFault>> {
 protected:
  void SetUp() override { WriteFile(root_.Sub("op1.pw"), "pw1\n"); }
  void TearDown() override {
    gate_.Signal(SIGKILL);
    sim_.Signal(SIGTERM);
    sim_.Wait(5000);
    EXPECT_EQ(testing::SanitizerReport(ReadFile(root_.Sub("gate.out"))), "");
  }
  std::string LogDir() const { return root_.Sub("var/lib/veldgate/Log/"); }
  static std::string Today() {
    const tm local = platform::NewSystemClock()->LocalNow();
    char stamp[9];
    strftime(stamp, sizeof stamp, "%Y%m%d", &local);
    return stamp;
  }
  // The gateway logs of the run.
  std::string GateLogText() const {
    std::string text;
    DIR* dir = opendir(LogDir().c_str());
    if (dir == nullptr) return text;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.rfind("Gate", 0) == 0) text += ReadFile(LogDir() + name);
    }
    closedir(dir);
    return text;
  }
};

TEST_P(LogFaultTest, GatewayKeepsServingAndLogsOnlyWholeRecords) {
  const LogFault& fault = GetParam();
  std::string out;
  ASSERT_EQ(
      testing::SetupInstance(root_, "GATE0001", gate_port_, sim_port_,
                             testing::OperatorInGroup({"--service-right", "op1:BANK:ECHO"}), &out),
      0)
      << out;
  ASSERT_TRUE(testing::StartSimulator(sim_, root_, sim_port_));
  const char* asan = getenv("ASAN_OPTIONS");
  ASSERT_TRUE(gate_.Start(
      {testing::BinDir() + "/veldgate", "-debug", "GATE0001", "secret", "1234"},
      {"VELDGATE_ROOT=" + root_.path(),
       "LD_PRELOAD=" + testing::BinDir() + "/libveld_fault_shim.so",
       std::string("VELD_FAULT_MATCH=") + fault.match, "VELD_FAULT_CALL=write",
       std::string("VELD_FAULT_N=") + fault.number,
       std::string("VELD_FAULT_FULL=") + (fault.disk_full ? "1" : "0"),
       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
      root_.Sub("gate.out")));
  ASSERT_TRUE(testing::WaitForListening(gate_port_, 20000)) << ReadFile(root_.Sub("gate.out"));

  WriteFile(root_.Sub("request.dat"), std::string(kData, 'q'));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(RunProgram(testing::VeldRequest(gate_port_, "op1", root_.Sub("op1.pw"), "ECHO",
                                              root_.Sub("request.dat"),
                                              {"--sign", "--out", root_.Sub("reply.dat")}),
                         {}, &out),
              0)
        << "request " << i << ": " << out;
    EXPECT_EQ(ReadFile(root_.Sub("reply.dat")), std::string(kData, 'q'));
  }

  const std::string requests = ReadFile(LogDir() + Today() + "AppLog.zdb");
  if (fault.request_records > 0 || !requests.empty()) {
    ASSERT_GE(requests.size(), kReqLogHeader);
    EXPECT_EQ((requests.size() - kReqLogHeader) % kReqLogRecord, 0u) << "a torn record";
    EXPECT_EQ((requests.size() - kReqLogHeader) / kReqLogRecord,
              static_cast<size_t>(fault.request_records));
  }
  const std::string index = ReadFile(LogDir() + Today() + "SigIndex.dat");
  const std::string data = ReadFile(LogDir() + Today() + "SigData.dat");
  EXPECT_EQ(index.size(), fault.sig_entries * kSigIndexRecord);
  // Each entry: MSGTYPE and header (128), the data, the signature (128).
  EXPECT_EQ(data.size(), fault.sig_entries * (kData + 256));

  const std::string log = GateLogText();
  if (fault.request_records < 2 * kRequests) {
    EXPECT_NE(log.find("WriteReqLog: record lost"), std::string::npos) << log;
  }
  if (fault.sig_entries < kRequests) {
    EXPECT_NE(log.find(platform::Utf8ToGbk("签名日志")), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, LogFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<LogFault>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace veld
