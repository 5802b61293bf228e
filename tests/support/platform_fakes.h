// Fakes of the platform services for tests: a settable clock, a recording status
// notifier, event log and service control. Each is safe for concurrent use.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/service_control.h"
#include "platform/status_notifier.h"

namespace veld::testing {

// A clock that stands still until set; starts at the real time.
class FakeClock final : public platform::Clock {
 public:
  FakeClock() : now_(time(nullptr)) {}
  time_t Now() const override { return now_; }
  void Set(time_t t) { now_ = t; }
  // Sets the clock to a local calendar time.
  void SetLocal(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    now_ = mktime(&t);
  }

 private:
  std::atomic<time_t> now_;
};

class RecordingNotifier final : public platform::StatusNotifier {
 public:
  bool Notify(const std::string& message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    messages_.push_back(message);
    return !fail_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::atomic<bool> fail_{false};
};

class RecordingEventLog final : public platform::EventLog {
 public:
  void ReportError(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(title + " | " + text);
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Service control that answers from a script of states and records the calls.
class FakeServiceControl final : public platform::ServiceControl {
 public:
  bool DaemonReload(std::string* error) override {
    Record("daemon-reload");
    if (!reload_ok) *error = "System has not been booted with systemd";
    return reload_ok;
  }
  bool RequestStop(const std::string& unit) override {
    Record("stop " + unit);
    return running;
  }
  platform::UnitState QueryState(const std::string& unit) override {
    Record("is-active " + unit);
    std::lock_guard<std::mutex> guard(mutex_);
    if (states.empty()) return platform::UnitState::kStopped;
    platform::UnitState s = states.front();
    states.erase(states.begin());
    return s;
  }
  void Disable(const std::string& unit) override { Record("disable " + unit); }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

  bool reload_ok = true;
  bool running = false;
  std::vector<platform::UnitState> states;  // answers to QueryState, in order

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(call);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace veld::testing
