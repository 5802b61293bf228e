#include "services/refusal_log.h"

#include <gtest/gtest.h>

#include <string>

#include "base/gate_log.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::FakeClock;
using testing::ReadFile;
using testing::TempRoot;

class RefusalLogTest : public ::testing::Test {
 protected:
  RefusalLogTest() {
    clock_.SetLocal(2026, 5, 4, 10, 0, 0);
    log_.SetConsole(nullptr);
    const std::string gate_path = root_.path() + "/gate/";
    testing::WriteFile(gate_path + "Log/.keep", "");
    log_.SetGatePath(gate_path);
    log_.OpenGateLog(gate_path + "Log/VeldGate.log");
    GateLog(log_, "start\r\n");  // moves the log to the day's file
    day_file_ = gate_path + "Log/Gate20260504.log";
  }

  // The log's lines after the first, without their time stamps ("YYYYMMDDhhmmss-").
  std::string Lines() const {
    constexpr size_t kStamp = 15;
    std::string text = ReadFile(day_file_), out;
    size_t at = text.find("start\r\n");
    at = at == std::string::npos ? 0 : at + 7;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      out += (line.size() > kStamp ? line.substr(kStamp) : line) + "\n";
      at = end + 2;
    }
    return out;
  }

  TempRoot root_;
  FakeClock clock_;
  GateLogger log_{clock_};
  RefusalLog refusals_{log_, clock_};
  std::string day_file_;
};

TEST_F(RefusalLogTest, RepeatsWithinASecondAreSummarisedOnceTheSecondHasPassed) {
  for (int i = 0; i < 50; ++i) refusals_.Write("10.0.0.7", "refused:IP=10.0.0.7\r\n");
  refusals_.Write("10.0.0.8", "refused:IP=10.0.0.8\r\n");  // another address: its own line
  refusals_.Write("10.0.0.7", "other:IP=10.0.0.7\r\n");    // another text: its own line
  EXPECT_EQ(Lines(), "refused:IP=10.0.0.7\nrefused:IP=10.0.0.8\nother:IP=10.0.0.7\n");

  clock_.Set(clock_.Now() + 1);
  refusals_.Write("10.0.0.9", "refused:IP=10.0.0.9\r\n");  // any later refusal flushes
  refusals_.Write("10.0.0.7", "refused:IP=10.0.0.7\r\n");  // a new second: written again
  EXPECT_EQ(Lines(),
            "refused:IP=10.0.0.7\nrefused:IP=10.0.0.8\nother:IP=10.0.0.7\n"
            "refused:IP=10.0.0.7 repeated 49 times\n"
            "refused:IP=10.0.0.9\nrefused:IP=10.0.0.7\n");
}

// A burst followed by silence: the once-a-second flush writes its count, and counting
// goes on afresh within the second; nothing is written for lines without repeats.
TEST_F(RefusalLogTest, FlushWritesPendingCountsWithoutALaterLine) {
  for (int i = 0; i < 5; ++i) refusals_.Write("10.0.0.7", "refused:IP=10.0.0.7\r\n");
  refusals_.Write("10.0.0.8", "refused:IP=10.0.0.8\r\n");
  refusals_.Flush();
  EXPECT_EQ(Lines(),
            "refused:IP=10.0.0.7\nrefused:IP=10.0.0.8\nrefused:IP=10.0.0.7 repeated 4 times\n");
  refusals_.Write("10.0.0.7", "refused:IP=10.0.0.7\r\n");  // the same second: counted
  clock_.Set(clock_.Now() + 1);
  refusals_.Flush();
  refusals_.Flush();
  EXPECT_EQ(Lines(),
            "refused:IP=10.0.0.7\nrefused:IP=10.0.0.8\nrefused:IP=10.0.0.7 repeated 4 times\n"
            "refused:IP=10.0.0.7 repeated 1 times\n");
}

}  // namespace
}  // namespace veld
