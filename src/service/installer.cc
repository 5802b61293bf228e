/*
 * Writes and removes the systemd unit that runs the gateway for one instance. SandboxFor reads the
 * registry file's owner and the gateway settings to choose the account, the writable folders and
 * whether a port below 1024 is used. UnitFileText turns that into the unit text. InstallService
 * writes the unit only where no unit file exists yet, then reloads systemd. RemoveService stops a
 * running unit by polling its state, then disables it and unlinks the file; every outcome is
 * reported as lines on `out`.
 */
#include "service/installer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/gate_log.h"
#include "config/gate_config.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace veld {
namespace {

constexpr char kServiceName[] = "VeldGateService";
constexpr char kDisplayName[] = "VeldGate Service";

}  // namespace

UnitSandbox SandboxFor(const platform::InstancePaths& paths) {
  UnitSandbox sandbox;
  struct stat st {};
  // A registry file owned by root, or one that stat cannot read, leaves user and group empty.
  // UnitFileText then writes no User= line and no capability lines.
  if (stat(paths.RegistryFile().c_str(), &st) == 0 && st.st_uid != 0) {
    if (const passwd* owner = getpwuid(st.st_uid)) {
      sandbox.user = owner->pw_name;
      if (const group* primary = getgrgid(owner->pw_gid)) sandbox.group = primary->gr_name;
    }
  }
  auto clock = platform::NewSystemClock();
  GateLogger silent(*clock);
  silent.SetConsole(nullptr);
  auto registry = platform::NewRegFileRegistry(paths.RegistryFile());
  GateConfig config{};
  LoadGateConfig(*registry, silent, paths.DefaultGatePath().c_str(), &config);
  // The system instance gets its three standard folders; any other root is writable as a whole.
  if (paths.root() == "/") {
    sandbox.writable = {paths.SettingsDir(), paths.StateDir(), paths.RuntimeDir()};
  } else {
    sandbox.writable = {paths.root()};
  }
  const std::string gate_path = config.GatePath;
  bool covered = gate_path.empty();
  for (const std::string& dir : sandbox.writable) {
    // GatePath counts as covered when it starts with a writable folder. With folders ending in
    // '/', root "/srv/vg/" covers "/srv/vg/gate/" but not "/srv/vg2/", which is then added.
    covered = covered || gate_path.compare(0, dir.size(), dir) == 0;
  }
  if (!covered) sandbox.writable.push_back(gate_path);
  // The gateway port and the two above it are checked along with the FastFTP port. GatePort 1022
  // gives 1022, 1023 and 1024, so low_port is set; zero or negative ports never set it.
  for (int32_t port :
       {config.GatePort, config.GatePort + 1, config.GatePort + 2, config.FastFTPPort}) {
    sandbox.low_port = sandbox.low_port || (port > 0 && port < 1024);
  }
  return sandbox;
}

std::string UnitFileText(const platform::InstancePaths& paths, const std::string& executable,
                         const UnitSandbox& sandbox) {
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
  // Only a root other than "/" is written into the unit's environment.
  if (paths.root() != "/") text += "Environment=VELDGATE_ROOT=" + paths.root() + "\n";
  text +=
      "TimeoutStopSec=150\n"
      "KillMode=mixed\n"
      "# Each session holds two descriptors (client and server link).\n"
      "LimitNOFILE=65536\n";
  // systemctl reload: the gateway reloads its tables and address lists and reopens its logs.
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  // An empty user means root: no User= or Group= line here, and no capability lines further down.
  if (!sandbox.user.empty()) {
    text += "# The account that owns the instance's settings.\n";
    text += "User=" + sandbox.user + "\n";
    if (!sandbox.group.empty()) text += "Group=" + sandbox.group + "\n";
  }
  if (paths.root() == "/") {
    text += "# /run/veldgate: the start parameters veldgate-start writes.\n";
    text += "RuntimeDirectory=veldgate\nRuntimeDirectoryMode=0700\n";
  }
  text += "# Everything but the instance's folders is read-only to the gateway.\n";
  text += "ProtectSystem=strict\nReadWritePaths=";
  for (size_t i = 0; i < sandbox.writable.size(); ++i) {
    // Each folder gets a '-' prefix, which tells systemd not to fail when it is missing. The
    // entries are joined by spaces, e.g. "-/srv/vg/ -/data/gate/".
    text += (i > 0 ? " -" : "-") + sandbox.writable[i];
  }
  text += "\nProtectHome=read-only\n";
  // A private /tmp would hide an instance that lives below /tmp or /var/tmp.
  bool in_tmp = false;
  for (const std::string& dir : sandbox.writable) {
    in_tmp = in_tmp || dir.rfind("/tmp/", 0) == 0 || dir.rfind("/var/tmp/", 0) == 0;
  }
  if (!in_tmp) text += "PrivateTmp=yes\n";
  text +=
      "NoNewPrivileges=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectControlGroups=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  if (!sandbox.user.empty()) {
    // Not root: no capability at all, or only the one a port below 1024 needs.
    if (sandbox.low_port) {
      text +=
          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
          "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    } else {
      text += "CapabilityBoundingSet=\n";
    }
  }
  return text;
}

bool InstallService(const platform::InstancePaths& paths, platform::ServiceControl& control,
                    const std::string& executable, FILE* out) {
  // An empty path and one of 512 characters or more are both refused with the ENAMETOOLONG text.
  if (executable.empty() || executable.size() >= 512) {
    fprintf(out, "Unable to install %s - %s\n", kDisplayName,
            platform::ErrnoText(ENAMETOOLONG).c_str());
    return false;
  }
  if (!platform::MakeDirs(paths.UnitDir())) {
    fprintf(out, "OpenSCManager failed - %s\n", platform::ErrnoText(errno).c_str());
    return false;
  }
  // An existing unit file is never overwritten, so reinstalling needs a removal first.
  if (platform::FileExists(paths.UnitFile())) {
    fprintf(out, "CreateService failed - %s\n", platform::ErrnoText(EEXIST).c_str());
    return false;
  }
  std::string error;
  // The sandbox is computed only now, so a later change to GatePath, the ports or the registry
  // owner reaches the unit only through a reinstall.
  if (!platform::WriteFileAtomically(
          paths.UnitFile(), UnitFileText(paths, executable, SandboxFor(paths)), 0644, &error)) {
    fprintf(out, "CreateService failed - %s\n", error.c_str());
    return false;
  }
  if (!control.DaemonReload(&error)) {
    fprintf(out, "Warning: systemctl daemon-reload failed (%s); the unit file %s is in place.\n",
            error.c_str(), paths.UnitFile().c_str());
  }
  fprintf(out, "%s installed.\n", kDisplayName);
  // Only an executable below /usr/ goes without the note.
  if (executable.rfind("/usr/", 0) != 0) {
    fprintf(out,
            "Note: the unit runs %s; moving or removing it stops the service from starting "
            "(the Debian package installs /usr/bin/veldgate).\n",
            executable.c_str());
  }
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
  // When RequestStop returns false, the wait is skipped and removal goes on.
  if (control.RequestStop(kServiceName)) {
    fprintf(out, "Stopping %s.", kDisplayName);
    fflush(out);
    // The state starts as pending, so an unknown state on the first query ends the wait with the
    // "failed to stop" line.
    platform::UnitState state = platform::UnitState::kStopPending;
    // There is no round limit: polling goes on while the state reads running or stop-pending, with
    // one dot printed per poll.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
      platform::UnitState now = control.QueryState(kServiceName);
      // An unknown state ends the wait but keeps the last known state for the message.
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
    // The unit is disabled whatever the stop result was; a failed reload here is not reported,
    // since the file is already gone.
    control.DaemonReload(&ignored);
    return true;
  }
  fprintf(out, "DeleteService failed - %s\n", platform::ErrnoText(errno).c_str());
  return false;
}

}  // namespace veld
