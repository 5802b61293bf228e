// Installing and removing the service: the systemd unit VeldGateService.service below
// the instance root. The console texts are the ones administrators know. Main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// What the unit confines the gateway to: the account it runs as and the folders it may
// write; the rest of the file system is read-only to it.
struct UnitSandbox {
  std::string user;                   // the account (the owner of the instance's settings); "" root
  std::string group;                  // that account's group
  std::vector<std::string> writable;  // folders of the instance, each ending with '/'
  bool low_port = false;              // a listening port below 1024
};

// The sandbox for the instance of `paths`: run as the owner of its registry file, write
// below the instance's folders and its GatePath (read from the settings).
UnitSandbox SandboxFor(const platform::InstancePaths& paths);

// The unit file's text for `executable`, the instance root and `sandbox`.
std::string UnitFileText(const platform::InstancePaths& paths, const std::string& executable,
                         const UnitSandbox& sandbox);

}  // namespace veld
