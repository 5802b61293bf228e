// The soak bench's TCP fault proxy: it listens on a loopback port, relays every
// connection to a fixed loopback target and, on a schedule, delays the relayed bytes,
// stalls every connection for a while, or resets a share of the connections (RST). One
// thread accepts, one thread relays each connection, one thread keeps the schedule; all
// are joined by Stop() (or the destructor). The counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veld::bench {

struct FaultSchedule {
  int period_ms = 10000;    // one fault event per period, the kinds taking turns
  int delay_ms = 150;       // a delay event holds every relayed piece this long ...
  int delay_for_ms = 3000;  // ... for this long
  int stall_ms = 2000;      // a stall event relays nothing for this long
  int reset_share = 10;     // a reset event resets one connection in this many (at least one)
};

struct ProxyCounts {
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> resets{0};
  std::atomic<int64_t> delays{0};
  std::atomic<int64_t> stalls{0};
  std::atomic<int64_t> bytes{0};
};

class FaultProxy {
 public:
  FaultProxy(uint16_t listen_port, uint16_t target_port, const FaultSchedule& schedule);
  ~FaultProxy() { Stop(); }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Starts listening and the schedule. False with *error when the port cannot be bound.
  bool Start(std::string* error);
  // Stops the schedule and every connection and joins the threads.
  void Stop();
  const ProxyCounts& counts() const { return counts_; }

 private:
  struct Link;
  void AcceptLoop();
  void ScheduleLoop();
  void Relay(const std::shared_ptr<Link>& link);

  const uint16_t listen_port_;
  const uint16_t target_port_;
  const FaultSchedule schedule_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // the schedule thread's wake-up on Stop
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> delay_until_ms_{0};  // steady-clock ms; relay pieces wait while before
  std::atomic<int64_t> stall_until_ms_{0};
  ProxyCounts counts_;
  std::thread acceptor_;
  std::thread scheduler_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;  // guarded by mu_
  std::vector<std::thread> relays_;           // guarded by mu_
};

}  // namespace veld::bench
