// Installing and removing the service: the systemd unit VeldGateService.service below
// the instance root. The console texts are the ones administrators know. Main thread.
#pragma once

#include <cstdio>
#include <string>

namespace veld::platform {
class InstancePaths;
class ServiceControl;
}  // namespace veld::platform

namespace veld {

// InstallService: writes the unit file for `executable` and reloads systemd. Prints
// "VeldGate Service installed." or the failure on `out`. Returns true when the unit is
// installed (a failed reload is only a warning), false after a failure.
bool InstallService(const platform::InstancePaths& paths, platform::ServiceControl& control,
                    const std::string& executable, FILE* out);

// RemoveService: stops the unit when it runs (printing the stopping lines), disables it
// and deletes the unit file. Prints "VeldGate Service removed." or the failure on `out`.
// `poll_ms` is the pause between status queries while it stops (1000 for real use).
// Returns true when the unit file was removed, false after a failure.
bool RemoveService(const platform::InstancePaths& paths, platform::ServiceControl& control,
                   FILE* out, int poll_ms = 1000);

// The unit file's text for `executable` and the instance root.
std::string UnitFileText(const platform::InstancePaths& paths, const std::string& executable);

}  // namespace veld
