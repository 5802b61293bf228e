#include "config/maintenance_timer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/gate_log.h"
#include "platform/event.h"
#include "support/platform_fakes.h"

namespace veld {
namespace {

constexpr time_t kStart = 1'800'000'000;
constexpr time_t kDay = 86400;

// Records what the timer asked for; the answers are the test's to set.
class FakeJobs final : public MaintenanceJobs {
 public:
  int GateLogon(char* message) override {
    ++logons;
    snprintf(message, 256, "%s", logon_text.c_str());
    return logon_result;
  }
  void ReloadAddressLists() override { ++reloads; }
  int ClientSessionCount() override { return sessions; }
  bool DialLinkUp() override { return link_up; }
  void HangUp() override { ++hang_ups; }

  int logon_result = 1;
  std::string logon_text = "ok";
  int sessions = 0;
  bool link_up = false;
  int logons = 0, reloads = 0, hang_ups = 0;
};

class MaintenanceTimerTest : public ::testing::Test {
 protected:
  MaintenanceTimerTest() {
    console_ = open_memstream(&console_text_, &console_size_);
    log_.SetConsole(console_);
    clock_.Set(kStart);
    last_active_ = kStart;
  }
  ~MaintenanceTimerTest() override {
    log_.SetConsole(nullptr);
    fclose(console_);
    free(console_text_);
  }

  MaintenanceTimer Timer(int net_type) {
    MaintenanceSettings settings;
    settings.net_type = net_type;
    settings.disconnect_time = 30;
    settings.no_user_time = 300;
    return MaintenanceTimer(log_, clock_, jobs_, settings, last_active_);
  }
  // Sets the clock to `at` seconds after the start and runs one round.
  void TickAt(MaintenanceTimer& timer, time_t at) {
    clock_.Set(kStart + at);
    timer.Tick();
  }
  std::string Logged() {
    fflush(console_);
    return std::string(console_text_, console_size_);
  }

  testing::FakeClock clock_;
  GateLogger log_{clock_};
  FakeJobs jobs_;
  std::atomic<time_t> last_active_{0};
  FILE* console_ = nullptr;
  char* console_text_ = nullptr;
  size_t console_size_ = 0;
};

TEST_F(MaintenanceTimerTest, DailyLogonComesADayAfterTheLastAttemptAndReloadWaitsForNoClients) {
  MaintenanceTimer timer = Timer(3);
  jobs_.sessions = 1;
  TickAt(timer, kDay - 1);
  EXPECT_EQ(jobs_.logons, 0);

  TickAt(timer, kDay);
  EXPECT_EQ(jobs_.logons, 1);
  EXPECT_NE(Logged().find("尝试更新服务器地址表!\r\n下载地址表成功\r\n"), std::string::npos);
  // A client is connected: the new table waits, and is loaded once the last one has gone.
  EXPECT_TRUE(timer.reload_pending());
  TickAt(timer, kDay + 5);
  EXPECT_EQ(jobs_.reloads, 0);
  jobs_.sessions = 0;
  TickAt(timer, kDay + 6);
  EXPECT_EQ(jobs_.reloads, 1);
  EXPECT_NE(Logged().find("开始加载新地址表\r\n"), std::string::npos);
  TickAt(timer, kDay + 7);
  EXPECT_EQ(jobs_.reloads, 1);

  // A failed logon is logged with its text, loads nothing and is tried again a day later.
  jobs_.logon_result = -1;
  jobs_.logon_text = "no server";
  TickAt(timer, 2 * kDay - 1);
  EXPECT_EQ(jobs_.logons, 1);
  TickAt(timer, 2 * kDay);
  EXPECT_EQ(jobs_.logons, 2);
  EXPECT_NE(Logged().find("更新地址表失败:no server\r\n"), std::string::npos);
  EXPECT_FALSE(timer.reload_pending());
  TickAt(timer, 3 * kDay - 1);
  EXPECT_EQ(jobs_.logons, 2);
  TickAt(timer, 3 * kDay);
  EXPECT_EQ(jobs_.logons, 3);
  // Never a hang-up off dial-up, however long the line is quiet.
  EXPECT_EQ(jobs_.hang_ups, 0);
}

TEST_F(MaintenanceTimerTest, OnDialUpTheLogonWaitsForALink) {
  MaintenanceTimer timer = Timer(1);
  jobs_.sessions = 1;
  TickAt(timer, kDay + 100);
  EXPECT_EQ(jobs_.logons, 0);
  jobs_.link_up = true;
  last_active_ = kStart + kDay + 100;  // traffic, so that no hang-up gets in the way
  TickAt(timer, kDay + 101);
  EXPECT_EQ(jobs_.logons, 1);
  TickAt(timer, 2 * kDay + 100);
  EXPECT_EQ(jobs_.logons, 1);
  TickAt(timer, 2 * kDay + 101);
  EXPECT_EQ(jobs_.logons, 2);
}

TEST_F(MaintenanceTimerTest, IdleDialUpLinkIsDroppedAfterItsPeriod) {
  MaintenanceTimer timer = Timer(1);
  // No link up: nothing to drop, nothing logged.
  TickAt(timer, 3600);
  EXPECT_EQ(jobs_.hang_ups, 0);
  EXPECT_EQ(Logged(), "");
  // One client on a link, no traffic: 30 minutes.
  jobs_.link_up = true;
  jobs_.sessions = 1;
  TickAt(timer, 30 * 60 - 1);
  EXPECT_EQ(jobs_.hang_ups, 0);
  TickAt(timer, 30 * 60);
  EXPECT_EQ(jobs_.hang_ups, 1);
  EXPECT_EQ(last_active_.load(), kStart + 30 * 60);
  EXPECT_NE(Logged().find("Timer Is Happended!\r\n"), std::string::npos);
  EXPECT_NE(Logged().find("ltime=1800001800,LastTime=1800000000,Min=30,NoUserTime=300\r\n"),
            std::string::npos);
  // The next one only after another full period from the hang-up.
  TickAt(timer, 60 * 60 - 1);
  EXPECT_EQ(jobs_.hang_ups, 1);
  TickAt(timer, 60 * 60);
  EXPECT_EQ(jobs_.hang_ups, 2);

  // No client: NoUserTime seconds are enough.
  jobs_.sessions = 0;
  TickAt(timer, 60 * 60 + 299);
  EXPECT_EQ(jobs_.hang_ups, 2);
  TickAt(timer, 60 * 60 + 300);
  EXPECT_EQ(jobs_.hang_ups, 3);
}

TEST_F(MaintenanceTimerTest, ClockSetBackMakesNothingDue) {
  MaintenanceTimer timer = Timer(1);
  jobs_.link_up = true;
  jobs_.sessions = 0;
  // Far in the past: unsigned differences would make the logon and the hang-up due.
  TickAt(timer, -kDay);
  TickAt(timer, -1);
  EXPECT_EQ(jobs_.logons, 0);
  EXPECT_EQ(jobs_.hang_ups, 0);
  EXPECT_EQ(Logged(), "");
  // Back on time, the periods count from where they were.
  TickAt(timer, 299);
  EXPECT_EQ(jobs_.hang_ups, 0);
  TickAt(timer, 300);
  EXPECT_EQ(jobs_.hang_ups, 1);
}

TEST_F(MaintenanceTimerTest, RunEndsWhenTheStopEventIsSet) {
  MaintenanceTimer timer = Timer(3);
  platform::Event stop;
  std::atomic<int> stopping{0};
  int result = 0;
  std::thread runner([&] { result = timer.Run(stop, stopping); });
  stop.Set();
  runner.join();
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace veld
