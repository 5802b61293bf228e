#include "config/maintenance_timer.h"

#include "base/gate_log.h"
#include "platform/clock.h"
#include "platform/event.h"

namespace veld {
namespace {

constexpr int kRoundMs = 1000;
constexpr int kDialUp = 1;

}  // namespace

MaintenanceTimer::MaintenanceTimer(GateLogger& log, const platform::Clock& clock,
                                   MaintenanceJobs& jobs, const MaintenanceSettings& settings,
                                   std::atomic<time_t>& last_active)
    : log_(log),
      clock_(clock),
      jobs_(jobs),
      settings_(settings),
      last_active_(last_active),
      last_logon_attempt_(clock.Now()) {}

int MaintenanceTimer::Run(const platform::Event& stop, const std::atomic<int>& stopping) {
  for (;;) {
    if (stop.Wait(kRoundMs) || stopping.load() != 0) return 1;
    Tick();
  }
}

void MaintenanceTimer::Tick() {
  const time_t now = clock_.Now();
  DailyLogon(now);
  Reload();
  if (settings_.net_type == kDialUp) IdleHangUp(now);
  if (round_hook_) round_hook_();
}

// Differences of times are signed throughout: a clock set back makes nothing due
// instead of everything.
void MaintenanceTimer::DailyLogon(time_t now) {
  if (now - last_logon_attempt_ < kDailyLogonPeriod) return;
  // On a dial-up installation the logon waits until a client has brought the link up.
  if (settings_.net_type == kDialUp && !jobs_.DialLinkUp()) return;
  GateLog(log_, "尝试更新服务器地址表!\r\n");
  last_logon_attempt_ = clock_.Now();
  char message[256] = "";
  const int result = jobs_.GateLogon(message);
  message[sizeof message - 1] = '\0';
  if (result > 0) {
    GateLog(log_, "下载地址表成功\r\n");
    reload_pending_ = true;
  } else {
    GateLog(log_, "更新地址表失败:%s\r\n", message);
  }
}

// The lists are reloaded only while no client session exists, so that no session is
// connecting from a list that changes under it.
void MaintenanceTimer::Reload() {
  if (!reload_pending_ || jobs_.ClientSessionCount() > 0) return;
  GateLog(log_, "开始加载新地址表\r\n");
  reload_pending_ = false;
  jobs_.ReloadAddressLists();
}

// Only a link that is up is looked at: with none there is nothing to drop and nothing
// to log every few minutes.
void MaintenanceTimer::IdleHangUp(time_t now) {
  if (!jobs_.DialLinkUp()) return;
  const time_t last = last_active_.load();
  const time_t idle = now - last;
  const bool idle_too_long = idle >= time_t{settings_.disconnect_time} * 60;
  const bool nobody_there =
      jobs_.ClientSessionCount() <= 0 && idle >= time_t{settings_.no_user_time};
  if (!idle_too_long && !nobody_there) return;
  GateLog(log_, "Timer Is Happended!\r\n");
  log_.Show("ltime=%lld,LastTime=%lld,Min=%d,NoUserTime=%d\r\n", static_cast<long long>(now),
            static_cast<long long>(last), settings_.disconnect_time, settings_.no_user_time);
  jobs_.HangUp();
  last_active_ = now;
}

}  // namespace veld
