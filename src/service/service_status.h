// What the gateway reports about itself to the service manager while it starts, runs
// and stops, and where service errors go. ServiceHost implements it; tests record it.
// Implementations are safe to call from any thread.
#pragma once

#include <string>

namespace veld {

// Service states, after the service manager's own.
enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

class ServiceStatus {
 public:
  virtual ~ServiceStatus() = default;

  // ReportStatusToSCMgr: reports `state` with an exit code (an errno value or 0) and a
  // wait hint in milliseconds. Returns true on success (always in debug mode).
  virtual bool ReportStatusToSCMgr(ServiceState state, int exit_code, int wait_hint_ms) = 0;

  // ReportServiceError: writes one error event with `text` (nothing in debug mode) and
  // remembers errno as the exit code of the final report.
  virtual void ReportServiceError(const std::string& text) = 0;
};

}  // namespace veld
