// A gateway on a fresh instance root with in-memory settings, a recording service
// status and start-up steps that tests can make fail. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "service/gateway_parts.h"
#include "service/run_gateway.h"
#include "service/service_status.h"
#include "session/gateway.h"
#include "support/test_support.h"

namespace veld::testing {

// Records every state report and error text under one mutex; WaitForRunning wakes on each state
// report and returns true once any recorded state is kRunning, even if other states came after it,
// and false when the timeout passes first.
class RecordingStatus final : public ServiceStatus {
 public:
  bool ReportStatusToSCMgr(ServiceState state, int, int) override {
    std::lock_guard<std::mutex> guard(mutex_);
    states_.push_back(state);
    // Notifying while the lock is held means a waiter either sees the new state in its predicate
    // or is already waiting when the notify comes.
    changed_.notify_all();
    return true;
  }
  void ReportServiceError(const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    errors_.push_back(text);
  }
  // The predicate scans the whole history, so a kRunning reported before the wait began still
  // counts and is not lost.
  bool WaitForRunning(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (ServiceState s : states_) {
        if (s == ServiceState::kRunning) return true;
      }
      return false;
    });
  }
  // Returns a copy, so a test can take the size before a run and compare it after without holding
  // the lock.
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }

 private:
  // Mutable so the const errors() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServiceState> states_;
  std::vector<std::string> errors_;
};

// Start-up steps with results chosen by the test.
class ScriptedParts final : public BasicGatewayParts {
 public:
  // Copies the identity the gateway holds at the moment of the check, so tests see what argument
  // parsing produced; the result comes from check_pin, where negative values make start-up stop at
  // the PIN step.
  int CheckPin(Gateway& g) override {
    seen_user = g.szGateUser;
    seen_password = g.szGatePassword;
    seen_pin = g.szGatePin;
    seen_extra = g.szGateExtra;
    return check_pin;
  }
  int InitSslCtx(Gateway&) override { return init_ssl_ctx; }
  // snprintf cuts logon_message to 255 characters plus the terminator, so the caller's buffer must
  // hold at least 256 bytes.
  int GateLogon(Gateway&, char* message) override {
    snprintf(message, 256, "%s", logon_message.c_str());
    return logon;
  }

  // Zero makes each scripted step succeed; tests set negative values to make a step fail.
  int check_pin = 0;
  int init_ssl_ctx = 0;
  int logon = 0;
  std::string logon_message;
  std::string seen_user, seen_password, seen_pin, seen_extra;
};

class GatewayFixture : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so root_ exists before gate_path_ uses its path.
  // The settings go into the in-memory registry before any gateway is made. GatePort is port_ and
  // FastFTPPort is port_ + 3, both inside the range FreePortRange(4) returns.
  GatewayFixture()
      : clock_(platform::NewSystemClock()),
        registry_(platform::NewMemoryRegistry()),
        gate_path_(root_.path() + "/gate/") {
    port_ = FreePortRange(4);
    std::unique_ptr<platform::RegistryKey> key = registry_->CreateKey();
    key->SetString("GatePath", gate_path_);
    key->SetDword("GatePort", port_);
    key->SetDword("FastFTPPort", port_ + 3u);
    key->SetString("ListenAddress", "127.0.0.1");
  }

  // Stops a gateway a failed assertion left running and joins the runner, since destroying a
  // joinable std::thread calls std::terminate.
  ~GatewayFixture() override {
    if (gateway_) StopGateway(*gateway_);
    if (runner_.joinable()) runner_.join();
  }

  // Replaces any earlier gateway, so each loop round in a test can start from a fresh one.
  Gateway& MakeGateway() {
    gateway_ = std::make_unique<Gateway>(GatewayEnvironment{platform::InstancePaths(root_.path()),
                                                            *registry_, *clock_, status_, parts_});
    gateway_->log.SetConsole(nullptr);
    return *gateway_;
  }

  // Runs the gateway to its end on this thread with `args`; returns its exit status.
  int RunToEnd(std::vector<std::string> args) {
    Gateway& g = MakeGateway();
    std::vector<char*> argv;
    // The pointers point into `args`, which outlives the RunGateway call; data() gives non-const
    // chars as of C++17.
    for (std::string& a : args) argv.push_back(a.data());
    return RunGateway(g, static_cast<int>(argv.size()), argv.data());
  }

  // Starts the gateway on another thread and waits until it reports running.
  void StartRunning() {
    Gateway& g = MakeGateway();
    // The thread holds `g` by reference; the destructor joins it before gateway_ is destroyed.
    runner_ = std::thread([this, &g] {
      char a0[] = "veldgate", a1[] = "-debug", a2[] = "gate1", a3[] = "secret", a4[] = "1234";
      char* argv[] = {a0, a1, a2, a3, a4};
      exit_status_ = RunGateway(g, 5, argv);
    });
    ASSERT_TRUE(status_.WaitForRunning(5000));
  }

  // Needs StartRunning to have run first, or runner_ is not joinable and join() throws.
  void StopAndJoin() {
    StopGateway(*gateway_);
    runner_.join();
  }

  std::string ErrorFile() const { return ReadFile(root_.Sub("var/lib/veldgate/veldgate.err")); }
  // Reads the log file named after today's local date, GateYYYYMMDD.log, so the result is only
  // right while the date stays the same as when the lines were written.
  std::string LogText() const {
    char date[9];
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    strftime(date, sizeof date, "%Y%m%d", &t);
    return ReadFile(gate_path_ + "Log/Gate" + date + ".log");
  }

  TempRoot root_;
  std::unique_ptr<platform::Clock> clock_;
  std::unique_ptr<platform::MemoryRegistry> registry_;
  std::string gate_path_;
  uint16_t port_ = 0;
  RecordingStatus status_;
  ScriptedParts parts_;
  std::unique_ptr<Gateway> gateway_;
  std::thread runner_;
  int exit_status_ = -1;  // RunGateway's result once the runner has ended
};

}  // namespace veld::testing
