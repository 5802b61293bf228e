#include "service/installer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/service_control.h"

namespace veld {
namespace {

constexpr char kServiceName[] = "VeldGateService";
constexpr char kDisplayName[] = "VeldGate Service";

}  // namespace

std::string UnitFileText(const platform::InstancePaths& paths, const std::string& executable) {
  std::string text =
      "# Installed by veldgate -install. Started by hand (never at boot): write the start\n"
      "# parameters with veldgate-start, which then starts this unit.\n"
      "[Unit]\n"
      "Description=VeldGate Service\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" +
      executable + "\n";
  if (paths.root() != "/") text += "Environment=VELDGATE_ROOT=" + paths.root() + "\n";
  text +=
      "TimeoutStopSec=150\n"
      "KillMode=mixed\n"
      "# Each session holds two descriptors (client and server link).\n"
      "LimitNOFILE=65536\n";
  // systemctl reload: the gateway reloads its tables and address lists and reopens its logs.
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  return text;
}

bool InstallService(const platform::InstancePaths& paths, platform::ServiceControl& control,
                    const std::string& executable, FILE* out) {
  if (executable.empty() || executable.size() >= 512) {
    fprintf(out, "Unable to install %s - %s\n", kDisplayName,
            platform::ErrnoText(ENAMETOOLONG).c_str());
    return false;
  }
  if (!platform::MakeDirs(paths.UnitDir())) {
    fprintf(out, "OpenSCManager failed - %s\n", platform::ErrnoText(errno).c_str());
    return false;
  }
  if (platform::FileExists(paths.UnitFile())) {
    fprintf(out, "CreateService failed - %s\n", platform::ErrnoText(EEXIST).c_str());
    return false;
  }
  std::string error;
  if (!platform::WriteFileAtomically(paths.UnitFile(), UnitFileText(paths, executable), 0644,
                                     &error)) {
    fprintf(out, "CreateService failed - %s\n", error.c_str());
    return false;
  }
  if (!control.DaemonReload(&error)) {
    fprintf(out, "Warning: systemctl daemon-reload failed (%s); the unit file %s is in place.\n",
            error.c_str(), paths.UnitFile().c_str());
  }
  fprintf(out, "%s installed.\n", kDisplayName);
  return true;
}

bool RemoveService(const platform::InstancePaths& paths, platform::ServiceControl& control,
                   FILE* out, int poll_ms) {
  if (!platform::FileExists(paths.UnitDir())) {
    fprintf(out, "OpenSCManager failed - %s\n", platform::ErrnoText(ENOENT).c_str());
    return false;
  }
  if (!platform::FileExists(paths.UnitFile())) {
    fprintf(out, "OpenService failed - %s\n", platform::ErrnoText(ENOENT).c_str());
    return false;
  }
  if (control.RequestStop(kServiceName)) {
    fprintf(out, "Stopping %s.", kDisplayName);
    fflush(out);
    platform::UnitState state = platform::UnitState::kStopPending;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
      platform::UnitState now = control.QueryState(kServiceName);
      if (now == platform::UnitState::kUnknown) break;
      state = now;
      // Still running means the stop has not begun yet; keep waiting as for pending.
      if (state != platform::UnitState::kStopPending && state != platform::UnitState::kRunning) {
        break;
      }
      fprintf(out, ".");
      fflush(out);
    }
    if (state == platform::UnitState::kStopped) {
      fprintf(out, "\n%s stopped.\n", kDisplayName);
    } else {
      fprintf(out, "\n%s failed to stop.\n", kDisplayName);
    }
  }
  control.Disable(kServiceName);
  if (unlink(paths.UnitFile().c_str()) == 0) {
    fprintf(out, "%s removed.\n", kDisplayName);
    std::string ignored;
    control.DaemonReload(&ignored);
    return true;
  }
  fprintf(out, "DeleteService failed - %s\n", platform::ErrnoText(errno).c_str());
  return false;
}

}  // namespace veld
