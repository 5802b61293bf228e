#include "service/end_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "gateway_fixture.h"
#include "platform/file_util.h"

namespace veld {
namespace {

// A gateway that is not running, with its log open, so the walk over a table can be
// driven record by record.
class EndSessionTest : public testing::GatewayFixture {
 protected:
  Gateway& GatewayWithLog() {
    Gateway& g = MakeGateway();
    platform::MakeDirs(gate_path_ + platform::gate_files::kLogDir);
    g.log.SetGatePath(gate_path_);
    g.log.OpenGateLog(gate_path_ + platform::gate_files::kStartupLog);
    return g;
  }
};

TEST_F(EndSessionTest, EmptyTablesEndAfterThePauseWithTheClosingLines) {
  Gateway& g = GatewayWithLog();
  g.tLastActive = 1234;
  EXPECT_EQ(EndHttpSession(g), 1);
  EXPECT_EQ(EndSession(g), 1);
  EXPECT_EQ(g.tLastActive, 0);
  const std::string log = LogText();
  const size_t http = log.find("EndHttpSession:0!\r\n");
  const size_t http_done = log.find("EndAllHttpSession return TRUE!\r\n");
  const size_t sessions = log.find("EndSession:0!\r\n");
  const size_t done = log.find("EndAllSession return TRUE!\r\n");
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(http, http_done);
  EXPECT_LT(http_done, sessions);
  EXPECT_LT(sessions, done);
  EXPECT_EQ(log.find("end NO."), std::string::npos) << log;
}

// The sessions' side of the walk is played by the test: it waits until both records
// were told to end, then takes them out of the table as their threads would.
TEST_F(EndSessionTest, SessionsAreToldToEndAndTheWalkStopsAtTheEmptyTable) {
  Gateway& g = GatewayWithLog();
  auto linked = std::make_unique<SessionRecord>();
  auto logging_in = std::make_unique<SessionRecord>();
  linked->ssl_status = kSslLinked;
  logging_in->ssl_status = kSslNew;
  g.PtrThreadList.AddHead(linked.get());
  g.PtrThreadList.AddHead(logging_in.get());

  std::thread ender([&g] { EndSession(g); });
  bool told = false;
  for (int i = 0; i < 1000 && !told; ++i) {
    told = linked->end_requested && logging_in->end_requested;
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int32_t linked_status = linked->ssl_status;
  const int32_t logging_in_status = logging_in->ssl_status;
  {
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    g.PtrThreadList.RemoveAt(g.PtrThreadList.Find(linked.get()));
    g.PtrThreadList.RemoveAt(g.PtrThreadList.Find(logging_in.get()));
  }
  ender.join();

  ASSERT_TRUE(told);
  EXPECT_EQ(linked_status, kSslWait);
  EXPECT_EQ(logging_in_status, kSslNew);  // only linked sessions change state
  const std::string log = LogText();
  const size_t count = log.find("EndSession:2!\r\n");
  const size_t round = log.find("end NO.0\r\n");
  const size_t empty = log.find("No Threads in Gate!\r\n");
  ASSERT_NE(empty, std::string::npos) << log;
  EXPECT_LT(count, round);
  EXPECT_LT(round, empty);
  // A walk that found the table emptied returns without the closing pause and line.
  EXPECT_EQ(log.find("EndAllSession return TRUE!"), std::string::npos) << log;
}

}  // namespace
}  // namespace veld
