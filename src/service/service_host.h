// The process entry of veldgate: -install, -remove, -debug, or the service run under
// systemd. ServiceHost also owns the service status that is reported to systemd and
// turns the stop signals into StopGateway, deferring a stop that arrives while the
// service is still starting until it accepts stop requests.
// ReportStatusToSCMgr and ReportServiceError are safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "service/service_status.h"

namespace veld::platform {
class EventLog;
class InstancePaths;
class StatusNotifier;
}  // namespace veld::platform

namespace veld {

struct Gateway;

class ServiceHost final : public ServiceStatus {
 public:
  // `notifier` and `event_log` must outlive the host.
  ServiceHost(platform::StatusNotifier& notifier, platform::EventLog& event_log, bool debug_mode);

  bool ReportStatusToSCMgr(ServiceState state, int exit_code, int wait_hint_ms) override;
  void ReportServiceError(const std::string& text) override;

  // ServiceControlHandler for the stop signal: reports stop pending and stops `g` when
  // the service accepts stop requests; otherwise remembers the request and carries it
  // out once the service reports that it runs.
  void ServiceControlHandler(Gateway& g);

  // The exit code recorded by the last service error (0 when none).
  int dwErr() const { return dwErr_; }
  bool debug_mode() const { return bDebugMode_; }

 private:
  platform::StatusNotifier& notifier_;
  platform::EventLog& event_log_;
  const bool bDebugMode_;
  std::mutex mutex_;  // guards the members below
  ServiceState current_state_ = ServiceState::kStartPending;
  int dwCheckPoint_ = 1;
  Gateway* deferred_stop_ = nullptr;
  std::atomic<int> dwErr_{0};
};

// The usage lines printed by veldgate without a known option.
void PrintUsage(FILE* out);

// Reads the start parameters that the start helper left in `path` (one per line: gate
// user, password, PIN and an optional extra) and removes the file. Returns the
// parameters after argv[0] = "VeldGateService"; only argv[0] when there is no file.
std::vector<std::string> ReadStartParameters(const std::string& path);

// main() of veldgate.
int VeldGateMain(int argc, char** argv);

}  // namespace veld
