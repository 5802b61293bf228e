// MaintenanceTimer: the gateway's housekeeping thread. Once a second it checks whether
// the daily logon to the central server is due (which brings the server address table up
// to date), reloads the address lists once no client is connected after a logon that
// brought a new table, and on a dial-up installation drops a dial-up link that is up and
// has been idle too long; every round it also runs a hook of the layers above (the log's
// pending repeat summaries). The work it asks of
// the layers above (the logon, the reload, the session count, the dial-up link) goes through
// MaintenanceJobs, which they implement. One thread runs a timer: Run (or Tick in tests) is not for
// concurrent use. The clock is injected, so tests step through days in microseconds.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <utility>

namespace veld {

class GateLogger;

namespace platform {
class Clock;
class Event;
}  // namespace platform

// What the timer asks of the layers above it. Called on the timer's thread.
class MaintenanceJobs {
 public:
  virtual ~MaintenanceJobs() = default;
  // The gateway's logon with its own name; `message` holds 256 bytes. Above 0: a new
  // address table was downloaded.
  virtual int GateLogon(char* message) = 0;
  // Empties and reloads the client, service-session and fast-FTP address lists from the
  // address file, under the address-table lock.
  virtual void ReloadAddressLists() = 0;
  // Entries of the client session table.
  virtual int ClientSessionCount() = 0;
  // Whether a dial-up link is up (a dial set its connection id).
  virtual bool DialLinkUp() = 0;
  // Drops the dial-up link.
  virtual void HangUp() = 0;
};

// The settings the timer reads, copied once at its start.
struct MaintenanceSettings {
  int net_type = 0;          // NetType; 1 is dial-up
  int disconnect_time = 30;  // DisConnectTime, minutes without traffic
  int no_user_time = 300;    // NoUserTime, seconds without traffic and without clients
};

inline constexpr time_t kDailyLogonPeriod = 86400;

class MaintenanceTimer {
 public:
  // `last_active` is the gateway's time of the last traffic (tLastActive), read here and
  // set after a hang-up. Everything referred to must outlive the timer. The first daily
  // logon comes a day after construction.
  MaintenanceTimer(GateLogger& log, const platform::Clock& clock, MaintenanceJobs& jobs,
                   const MaintenanceSettings& settings, std::atomic<time_t>& last_active);

  // A call made at the end of every round (before Run starts): work that must not wait
  // for an event, such as writing the log's pending repeat summaries.
  void SetRoundHook(std::function<void()> hook) { round_hook_ = std::move(hook); }

  // One round of the timer's work at the clock's current time.
  void Tick();

  // Runs a round every second until `stop` is set or `stopping` is not 0; returns 1
  // then. A stop ends the wait at once.
  int Run(const platform::Event& stop, const std::atomic<int>& stopping);

  bool reload_pending() const { return reload_pending_; }

 private:
  void DailyLogon(time_t now);
  void Reload();
  void IdleHangUp(time_t now);

  GateLogger& log_;
  const platform::Clock& clock_;
  MaintenanceJobs& jobs_;
  const MaintenanceSettings settings_;
  std::atomic<time_t>& last_active_;
  time_t last_logon_attempt_;
  bool reload_pending_ = false;
  std::function<void()> round_hook_;
};

}  // namespace veld
