/*
 * Provides the entry point of the veldgate program and its link to systemd. VeldGateMain acts on
 * argv[1] (--check-config, install, remove, debug, help); anything else, or nothing, runs the
 * program as the systemd service. Both the debug and the service paths go through RunWithSignals.
 * It builds a Gateway from the real platform objects and a signal thread that sends SIGHUP to the
 * reload, SIGUSR1 to the report and any other signal to a stop. ServiceHost turns service states
 * into systemd notification messages and holds a stop that arrives during start-up until the
 * running report. In debug mode it sends nothing.
 */
#include "service/service_host.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/exit_status.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/signal_thread.h"
#include "platform/status_notifier.h"
#include "service/check_config.h"
#include "service/gateway_parts.h"
#include "service/installer.h"
#include "service/live_gateway_parts.h"
#include "service/reload.h"
#include "service/run_gateway.h"
#include "session/gateway.h"

namespace veld {
namespace {

// Used as argv[0] of the service's start parameters and as the prefix of error reports.
constexpr char kServiceName[] = "VeldGateService";
constexpr char kDisplayName[] = "VeldGate Service";
constexpr char kProgramName[] = "VeldGate";

// Every enum value has its own case; the empty string is returned only for a value outside the
// enum.
const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return "start pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kStopPending:
      return "stop pending";
    case ServiceState::kStopped:
      return "stopped";
  }
  return "";
}

// readlink does not write a terminator, hence the size-1 limit and the explicit one. A failure
// gives an empty string.
std::string ExecutablePath() {
  char path[512];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

// Everything one gateway run needs, made from the real platform. Under systemd the log
// lines also go to the journal.
struct RealPlatform {
  // Members are initialised in declaration order, so paths exists before registry reads its
  // RegistryFile.
  platform::InstancePaths paths = platform::InstancePaths::FromEnvironment();
  std::unique_ptr<platform::Registry> registry = platform::NewRegFileRegistry(paths.RegistryFile());
  std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  LiveGatewayParts parts;
  // Stays null outside systemd, and then the log gets no journal.
  std::unique_ptr<platform::Journal> journal =
      platform::RunningUnderSystemd() ? platform::NewSystemdJournal() : nullptr;
};

// Runs the gateway with `args` until it stops; SIGINT/SIGTERM stop it (a stop during
// start-up waits for its end), SIGHUP reloads, SIGUSR1 reports the sessions, all on the
// signal thread. Returns RunGateway's exit status.
int RunWithSignals(ServiceHost& host, int argc, char** argv, bool debug) {
  // g is declared after real, so it is destroyed before the objects it was built from.
  RealPlatform real;
  Gateway g(GatewayEnvironment{real.paths, *real.registry, *real.clock, host, real.parts});
  if (real.journal) {
    g.log.SetJournal(real.journal.get());
    // A console copy on the journal's own stream would show every line twice there.
    if (platform::StdoutIsJournal()) g.log.SetConsole(nullptr);
  }
  // The callback runs on the signal thread and captures g by reference; signals is destroyed
  // before g. Every signal other than SIGHUP and SIGUSR1 counts as a stop. In debug mode it calls
  // StopGateway at once; as a service it goes through the host, which may defer the stop.
  platform::SignalThread signals([&](int signal_number) {
    if (signal_number == SIGHUP) {
      ReloadGateway(g);
      return;
    }
    if (signal_number == SIGUSR1) {
      ReportSessions(g);
      return;
    }
    if (debug) {
      printf("Stopping %s.\n", kDisplayName);
      fflush(stdout);
      StopGateway(g);
    } else {
      host.ServiceControlHandler(g);
    }
  });
  // Blocks this thread until the gateway stops or fails to start.
  return RunGateway(g, argc, argv);
}

void PrintHelp(FILE* out) {
  PrintUsage(out);
  fprintf(out,
          "\n"
          "  -install   write the systemd unit VeldGateService.service and reload systemd\n"
          "  -remove    stop the unit when it runs, disable and delete it\n"
          "  -debug USER PASS PIN [EXTRA]\n"
          "             run the gateway in the foreground with the gate user, the gate\n"
          "             password, the PIN of the crypto device and the optional device\n"
          "             password; Ctrl-C stops it\n"
          "  (none)     run as the systemd service; the start parameters come from the\n"
          "             file that veldgate-start writes\n"
          "  --check-config [--pin PIN]\n"
          "             check the instance's settings and files as start-up reads them,\n"
          "             without starting; with the PIN also the PIN file, the key file\n"
          "             and the permission tables. Prints each problem on a line and\n"
          "             exits 0 when there is none, 1 when there are, 2 on a wrong\n"
          "             command line\n"
          "  --version  print the program's version\n"
          "\n"
          "Options may start with '-' or '/' in any letter case. All files live below\n"
          "VELDGATE_ROOT (default /): the settings in etc/veldgate/VELDBASE.reg, the data\n"
          "in var/lib/veldgate/ unless GatePath says otherwise, the reason of a failed start\n"
          "in var/lib/veldgate/veldgate.err (which keeps the outcome of the last start:\n"
          "after a good start, what the logon to the central server said, often nothing).\n"
          "Whatever goes to veldgate.err also goes to standard error, in UTF-8.\n"
          "\n"
          "Exit status:\n"
          "  0   stopped cleanly (SIGTERM, SIGINT); -install, -remove, --help: done\n"
          "  1   any other failure (-install or -remove failed, out of memory, ...)\n"
          "  2   bad or missing arguments or start parameters\n"
          "  6   no instance below VELDGATE_ROOT (make one with veldgate-setup), or its\n"
          "      registry file cannot be read\n"
          "  10  the PIN: wrong, not initialised, its file damaged, or an interrupted PIN\n"
          "      change that could not be recovered\n"
          "  11  the certificate, the private key, the crypto device or the SSL context\n"
          "  12  the logon to the central server failed\n"
          "  13  a listening port could not be opened (in use, say); checked before the\n"
          "      logon to the central server\n");
}

// Refuses to run without an instance: veldgate never makes one (veldgate-setup does).
// Prints the reason on stderr and returns false.
bool InstanceThere(const platform::InstancePaths& paths) {
  std::string error;
  if (platform::CheckInstance(paths, &error)) return true;
  fprintf(stderr, "veldgate: %s\n", error.c_str());
  return false;
}

// After a failed run: the exit status and its meaning on stderr, below the reason that
// veldgate.err and the log already gave.
int ReportExit(int status) {
  // A successful run prints nothing here.
  if (status != platform::kExitOk) {
    fprintf(stderr, "veldgate: exit status %d: %s\n", status, platform::ExitStatusMeaning(status));
  }
  return status;
}

}  // namespace

ServiceHost::ServiceHost(platform::StatusNotifier& notifier, platform::EventLog& event_log,
                         bool debug_mode)
    : notifier_(notifier), event_log_(event_log), bDebugMode_(debug_mode) {}

// The message is built under mutex_ and sent after the lock is released. In debug mode nothing is
// sent and success is reported.
bool ServiceHost::ReportStatusToSCMgr(ServiceState state, int exit_code, int wait_hint_ms) {
  if (bDebugMode_) return true;
  Gateway* stop_now = nullptr;
  std::string message;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    current_state_ = state;
    int check_point = 0;
    if (state != ServiceState::kRunning && state != ServiceState::kStopped) {
      // Post-increment: each pending report takes the next check point, and a check point of 0 is
      // left out of STATUS. Running and Stopped never take one.
      check_point = dwCheckPoint_++;
    }
    switch (state) {
      case ServiceState::kStartPending:
        // The hint is in milliseconds and systemd wants microseconds, so 3000 becomes
        // EXTEND_TIMEOUT_USEC=3000000. The widening to int64 keeps the product from overflowing.
        message = "EXTEND_TIMEOUT_USEC=" + std::to_string(int64_t{wait_hint_ms} * 1000) + "\n";
        break;
      case ServiceState::kRunning:
        message = "READY=1\n";
        // The deferred stop is taken and cleared under the lock, so it is delivered only once.
        stop_now = deferred_stop_;
        deferred_stop_ = nullptr;
        break;
      case ServiceState::kStopPending:
        message = "STOPPING=1\n";
        break;
      case ServiceState::kStopped:
        message = "ERRNO=" + std::to_string(exit_code) + "\n";
        break;
    }
    // For example, a running report sends "READY=1\nSTATUS=running".
    message += std::string("STATUS=") + StateName(state);
    if (check_point != 0) message += " (check point " + std::to_string(check_point) + ")";
  }
  bool ok = notifier_.Notify(message);
  // A notify failure is recorded with the errno it left.
  if (!ok) ReportServiceError("SetServiceStatus");
  if (stop_now != nullptr) {
    // A stop that arrived while the service was starting.
    ReportStatusToSCMgr(ServiceState::kStopPending, 0, 0);
    StopGateway(*stop_now);
  }
  return ok;
}

void ServiceHost::ReportServiceError(const std::string& text) {
  if (bDebugMode_) return;
  // errno is read before anything else can change it. dwErr_ is later sent as ERRNO= with the
  // stopped report.
  int err = errno;
  dwErr_ = err;
  event_log_.ReportError(std::string(kServiceName) + " error: " + std::to_string(err), text);
}

// While start-up is pending, only the Gateway is remembered; a second stop simply stores it again.
// The stop is then delivered by the running report.
void ServiceHost::ServiceControlHandler(Gateway& g) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (current_state_ == ServiceState::kStartPending) {
      deferred_stop_ = &g;
      return;
    }
  }
  ReportStatusToSCMgr(ServiceState::kStopPending, 0, 0);
  StopGateway(g);
}

void PrintUsage(FILE* out) {
  fprintf(out, "%s -install          to install the service\n", kProgramName);
  fprintf(out, "%s -remove           to remove the service\n", kProgramName);
  fprintf(out, "%s -debug <params>   to run as a console app for debugging\n", kProgramName);
  fprintf(out, "\nStartServiceCtrlDispatcher being called.\n");
  fprintf(out, "This may take several seconds.  Please wait.\n");
}

// Returns the service name, then at most four lines of the file, matching the 4- and 5-argument
// forms the identity read accepts. The file is read up to 4096 bytes and deleted once read. A
// trailing newline adds no empty argument, and a CR before each newline is dropped. For example,
// "u\r\np\npin\n" gives {name, "u", "p", "pin"}. A missing or unreadable file gives just the name.
std::vector<std::string> ReadStartParameters(const std::string& path) {
  std::vector<std::string> args = {kServiceName};
  std::string content;
  if (!platform::ReadWholeFile(path, &content, 4096)) return args;
  unlink(path.c_str());
  size_t start = 0;
  while (start < content.size() && args.size() < 5) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    args.push_back(line);
    start = end + 1;
  }
  return args;
}

int VeldGateMain(int argc, char** argv) {
  platform::BlockStopSignals();
  // A peer that closes while we write must fail that write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // The settings check reads the instance and starts nothing.
  if (argc > 1 && strcmp(argv[1], "--check-config") == 0) return CheckConfigMain(argc, argv);
  // Options may start with '-' or '/'. install, remove, debug and help compare in any letter case;
  // "h" and "?" must match exactly, and "--help" arrives here as "-help".
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const char* option = argv[1] + 1;
    if (strcasecmp(option, "install") == 0) {
      const platform::InstancePaths paths = platform::InstancePaths::FromEnvironment();
      // Install refuses to write a unit without an instance; remove does not check.
      if (!InstanceThere(paths)) return platform::kExitNoInstance;
      auto control = platform::NewSystemctlServiceControl();
      return InstallService(paths, *control, ExecutablePath(), stdout) ? platform::kExitOk
                                                                       : platform::kExitFailure;
    }
    if (strcasecmp(option, "remove") == 0) {
      auto control = platform::NewSystemctlServiceControl();
      return RemoveService(platform::InstancePaths::FromEnvironment(), *control, stdout)
                 ? platform::kExitOk
                 : platform::kExitFailure;
    }
    if (strcasecmp(option, "debug") == 0) {
      // The host is made in debug mode, so it sends no notifications and logs no service errors.
      auto notifier = platform::NewSystemdNotifier();
      auto event_log = platform::NewSyslogEventLog();
      ServiceHost host(*notifier, *event_log, true);
      printf("Debugging %s.\n", kDisplayName);
      fflush(stdout);
      if (!InstanceThere(platform::InstancePaths::FromEnvironment())) {
        return ReportExit(platform::kExitNoInstance);
      }
      // argv is passed as it stands; the identity read recognises "-debug" in argv[1].
      return ReportExit(RunWithSignals(host, argc, argv, true));
    }
    if (strcasecmp(option, "-help") == 0 || strcasecmp(option, "help") == 0 ||
        strcmp(option, "h") == 0 || strcmp(option, "?") == 0) {
      PrintHelp(stdout);
      return 0;
    }
  }
  // An unknown option falls through to service mode too.
  PrintUsage(stdout);
  fflush(stdout);

  auto notifier = platform::NewSystemdNotifier();
  auto event_log = platform::NewSyslogEventLog();
  ServiceHost host(*notifier, *event_log, false);
  // Run by hand without an option, the program stops here with ENOTSUP recorded and the usage exit
  // status.
  if (!platform::StartedByServiceManager()) {
    errno = ENOTSUP;
    host.ReportServiceError("StartServiceCtrlDispatcher failed.");
    return platform::kExitUsage;
  }
  // ServiceMain. The exit status is the run's (0 after a clean stop); the errno of the
  // last service error, if any, goes to systemd as ERRNO= with the stop.
  int status = platform::kExitFailure;
  // If even this first report fails, nothing runs and the status stays kExitFailure.
  if (host.ReportStatusToSCMgr(ServiceState::kStartPending, 0, 3000)) {
    const platform::InstancePaths paths = platform::InstancePaths::FromEnvironment();
    // Read (and so removed) first: the parameters never stay behind, whatever follows.
    std::vector<std::string> params = ReadStartParameters(paths.StartParamsFile());
    std::string error;
    if (!platform::CheckInstance(paths, &error)) {
      fprintf(stderr, "veldgate: %s\n", error.c_str());
      errno = ENOENT;
      host.ReportServiceError(error);
      status = platform::kExitNoInstance;
    } else {
      // The pointers point into params, which outlives the run; the trailing null follows the argv
      // convention.
      std::vector<char*> args;
      for (std::string& p : params) args.push_back(p.data());
      args.push_back(nullptr);
      status = RunWithSignals(host, static_cast<int>(params.size()), args.data(), false);
    }
  }
  // Stopped is reported whatever the run's outcome, with the errno of the last service error, or
  // whatever dwErr() holds if none was recorded.
  host.ReportStatusToSCMgr(ServiceState::kStopped, host.dwErr(), 0);
  return ReportExit(status);
}

}  // namespace veld
