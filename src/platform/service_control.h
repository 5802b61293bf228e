// Service control: what the installer asks of the service manager (systemd) about the
// unit VeldGateService. The Linux implementation runs systemctl; tests use a recording
// fake. Implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <string>

namespace veld::platform {

enum class UnitState {
  kStopped,      // inactive or failed
  kStopPending,  // deactivating
  kRunning,      // active, activating or reloading
  kUnknown,      // the query failed
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // systemctl daemon-reload. false (with *error) when it failed, e.g. without systemd.
  virtual bool DaemonReload(std::string* error) = 0;

  // Asks the unit to stop without waiting. false when refused: the unit is not running
  // or the service manager cannot be reached.
  virtual bool RequestStop(const std::string& unit) = 0;

  virtual UnitState QueryState(const std::string& unit) = 0;

  // Disables the unit (it is never enabled by the installer, but an administrator may
  // have enabled it). Failures are of no consequence and not reported.
  virtual void Disable(const std::string& unit) = 0;
};

// The systemctl implementation.
std::unique_ptr<ServiceControl> NewSystemctlServiceControl();

}  // namespace veld::platform
