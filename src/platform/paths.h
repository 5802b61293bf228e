// The instance root and the fixed paths of an installation. Every fixed path lives
// below one directory, VELDGATE_ROOT (default "/"), so that tests and several gateways
// can run side by side. Names of the files inside GatePath have one canonical spelling,
// kept here. Immutable after construction; safe for concurrent use.
#pragma once

#include <string>

namespace veld::platform {

class InstancePaths {
 public:
  // `root` is the instance root; "" means "/".
  explicit InstancePaths(std::string root);

  // The root named by the environment variable VELDGATE_ROOT, or "/".
  static InstancePaths FromEnvironment();

  // The root, always ending with '/'.
  const std::string& root() const { return root_; }

  // root + relative (relative must not start with '/').
  std::string Below(const std::string& relative) const { return root_ + relative; }

  // The instance's own folders, each ending with '/': the settings, the state (also the
  // default GatePath) and the runtime folder of one service start.
  std::string SettingsDir() const { return Below("etc/veldgate/"); }
  std::string StateDir() const { return Below("var/lib/veldgate/"); }
  std::string RuntimeDir() const { return Below("run/veldgate/"); }

  std::string RegistryFile() const { return SettingsDir() + "VELDBASE.reg"; }
  // The default GatePath, ending with '/'.
  std::string DefaultGatePath() const { return StateDir(); }
  std::string StartupErrorFile() const { return StateDir() + "veldgate.err"; }
  std::string CrashReportFile() const { return StateDir() + "velddebug.txt"; }
  // Where temporary files go when no other folder is usable, ending with '/'.
  std::string TempFallbackDir() const { return StateDir(); }
  std::string UnitDir() const { return Below("etc/systemd/system/"); }
  std::string UnitFile() const { return UnitDir() + "VeldGateService.service"; }
  // The start parameters written by the start helper for one service start.
  std::string StartParamsFile() const { return RuntimeDir() + "start-params"; }

 private:
  std::string root_;
};

// Whether an instance exists below the root of `paths`: its registry file is there and
// can be read. False with *error set to what the administrator should read, e.g.
// "no instance below /srv/gw/; make one with veldgate-setup". Creates nothing: only
// veldgate-setup makes an instance.
bool CheckInstance(const InstancePaths& paths, std::string* error);

// Files and folders inside GatePath (which ends with '/'), one spelling each.
namespace gate_files {
inline constexpr char kLogDir[] = "Log/";
inline constexpr char kDataDir[] = "Data/";
inline constexpr char kPublicDir[] = "Public/";
inline constexpr char kConfigDir[] = "Public/Config/";
inline constexpr char kGateLogDir[] = "GateLog/";
inline constexpr char kSslDir[] = "ssl/";
inline constexpr char kTempDir[] = "Temp/";  // message buffers and transfers in files
inline constexpr char kStartupLog[] = "Log/VeldGate.log";
inline constexpr char kDailyLogPrefix[] = "Log/Gate";  // + YYYYMMDD + ".log"
inline constexpr char kDeviceFile[] = "localpub/tolm.conf";
inline constexpr char kPinFile[] = "Data/GatePin.dat";
inline constexpr char kSerialFile[] = "Data/Serial.dat";
inline constexpr char kMailboxFile[] = "Data/mailbox.dat";
inline constexpr char kHallRightsFile[] = "yytqx.conf";  // in kConfigDir
}  // namespace gate_files

}  // namespace veld::platform
