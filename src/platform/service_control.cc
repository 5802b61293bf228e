/*
 * Implements ServiceControl by running systemctl through RunCommand, one command per call, and
 * reading its return code and output. RequestStop first asks QueryState, so a stop goes only to a
 * unit reported as running.
 */
#include "platform/service_control.h"

#include "platform/process.h"

namespace veld::platform {
namespace {

class SystemctlServiceControl final : public ServiceControl {
 public:
  bool DaemonReload(std::string* error) override {
    std::string output;
    int rc = RunCommand({"systemctl", "daemon-reload"}, &output);
    // On failure the output, with trailing CR and LF trimmed, becomes the error text, while a
    // negative return code means systemctl never ran.
    if (rc == 0) return true;
    if (error != nullptr) {
      while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
      *error = rc < 0 ? "systemctl could not be started" : output;
    }
    return false;
  }

  bool RequestStop(const std::string& unit) override {
    // Checked first so that a unit that is not running reports false, and --no-block returns
    // without waiting for the stop.
    if (QueryState(unit) != UnitState::kRunning) return false;
    return RunCommand({"systemctl", "stop", "--no-block", unit}) == 0;
  }

  UnitState QueryState(const std::string& unit) override {
    std::string output;
    // A nonzero exit is not a failure here, since is-active exits nonzero for an inactive unit yet
    // still prints its state; only a command that never ran gives kUnknown.
    int rc = RunCommand({"systemctl", "is-active", unit}, &output);
    if (rc < 0) return UnitState::kUnknown;
    std::string state = output.substr(0, output.find('\n'));
    if (state == "active" || state == "activating" || state == "reloading") {
      return UnitState::kRunning;
    }
    if (state == "deactivating") return UnitState::kStopPending;
    if (state == "inactive" || state == "failed") return UnitState::kStopped;
    return UnitState::kUnknown;
  }

  void Disable(const std::string& unit) override { RunCommand({"systemctl", "disable", unit}); }
};

}  // namespace

std::unique_ptr<ServiceControl> NewSystemctlServiceControl() {
  return std::make_unique<SystemctlServiceControl>();
}

}  // namespace veld::platform
