/*
 * Tests ServiceHost through recording fakes of the notifier and the event log. Status reports
 * become notifier messages, and service errors become event-log entries and an exit code. Debug
 * mode suppresses both outputs. A stop request made while starting is held until the running
 * report. Start parameters are read from a file once, and a second read gives only the service
 * name.
 */
#include "service/service_host.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "gateway_fixture.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::RecordingEventLog;
using testing::RecordingNotifier;

TEST(ServiceHostTest, StatusReportsCarryCheckPointsAndReadiness) {
  RecordingNotifier notifier;
  RecordingEventLog events;
  ServiceHost host(notifier, events, false);
  // A wait hint of 3000 ms becomes EXTEND_TIMEOUT_USEC=3000000 microseconds, and each pending
  // report raises the check point: 1, then 2.
  EXPECT_TRUE(host.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000));
  EXPECT_TRUE(host.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000));
  EXPECT_TRUE(host.ReportStatusToSCMgr(ServiceState::kRunning, 0, 0));
  // The running report carries no check point, yet this stop-pending one shows 3: the count keeps
  // going across the change of state.
  EXPECT_TRUE(host.ReportStatusToSCMgr(ServiceState::kStopPending, 0, 0));
  std::vector<std::string> m = notifier.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "EXTEND_TIMEOUT_USEC=3000000\nSTATUS=start pending (check point 1)");
  EXPECT_EQ(m[1], "EXTEND_TIMEOUT_USEC=3000000\nSTATUS=start pending (check point 2)");
  EXPECT_EQ(m[2], "READY=1\nSTATUS=running");
  EXPECT_EQ(m[3], "STOPPING=1\nSTATUS=stop pending (check point 3)");
}

TEST(ServiceHostTest, DebugModeReportsNothingAndLogsNoEvents) {
  RecordingNotifier notifier;
  RecordingEventLog events;
  ServiceHost host(notifier, events, true);
  EXPECT_TRUE(host.ReportStatusToSCMgr(ServiceState::kRunning, 0, 0));
  // ReportServiceError reads errno for its code, so errno is set first; debug mode must still
  // leave dwErr at 0.
  errno = EACCES;
  host.ReportServiceError("bind() failed with error 13\n");
  EXPECT_TRUE(notifier.messages().empty());
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(host.dwErr(), 0);
}

TEST(ServiceHostTest, ServiceErrorGoesToTheEventLogAndBecomesTheExitCode) {
  RecordingNotifier notifier;
  RecordingEventLog events;
  ServiceHost host(notifier, events, false);
  // EADDRINUSE is 98 on Linux, which is why 98 appears in the event text.
  errno = EADDRINUSE;
  host.ReportServiceError("bind() failed with error 98\n");
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0], "VeldGateService error: 98 | bind() failed with error 98\n");
  EXPECT_EQ(host.dwErr(), EADDRINUSE);
  notifier.set_fail(true);
  EXPECT_FALSE(host.ReportStatusToSCMgr(ServiceState::kRunning, 0, 0));
  // Once the notifier fails, the report returns false and logs an event whose text after the '|'
  // names SetServiceStatus.
  EXPECT_EQ(events.events().back().substr(events.events().back().find('|')), "| SetServiceStatus");
}

class ServiceHostStopTest : public testing::GatewayFixture {};

TEST_F(ServiceHostStopTest, StopDuringStartPendingWaitsUntilRunning) {
  RecordingNotifier notifier;
  RecordingEventLog events;
  ServiceHost host(notifier, events, false);
  Gateway& g = MakeGateway();
  host.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000);
  // A stop request while start is pending is not acted on yet; the later running report sets the
  // stop event and sends STOPPING=1.
  host.ServiceControlHandler(g);
  EXPECT_FALSE(g.hServerStopEvent.IsSet());  // not accepted while starting
  host.ReportStatusToSCMgr(ServiceState::kRunning, 0, 0);
  EXPECT_TRUE(g.hServerStopEvent.IsSet());
  EXPECT_EQ(notifier.messages().back().substr(0, 11), "STOPPING=1\n");
}

TEST(ServiceHostTest, StartParametersAreReadOnceAndRemoved) {
  testing::TempRoot root;
  std::string path = root.Sub("run/veldgate/start-params");
  // The CR of the first line is stripped, while the space inside "secret pw" is kept.
  testing::WriteFile(path, "gate1\r\nsecret pw\n1234\ndev\n");
  std::vector<std::string> args = ReadStartParameters(path);
  EXPECT_EQ(args,
            (std::vector<std::string>{"VeldGateService", "gate1", "secret pw", "1234", "dev"}));
  // Only the service name is left, so the first read used up the file.
  EXPECT_EQ(ReadStartParameters(path), std::vector<std::string>{"VeldGateService"});
}

}  // namespace
}  // namespace veld
