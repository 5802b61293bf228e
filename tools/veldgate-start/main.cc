// veldgate-start: starts the installed gateway service with its start parameters. The
// parameters are asked for (passwords without echo), written for this one start to a
// file only root can read, and the unit is started; the service reads and removes the
// file at once.
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/exit_status.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "veld_version.h"

namespace {

// Reads one line from the terminal (or standard input), without echo when `secret`.
std::string Ask(const char* prompt, bool secret) {
  // Prompts go to standard error, so standard output carries only the final success message.
  std::cerr << prompt << std::flush;
  termios saved{};
  // Echo is only switched off when standard input is a terminal whose settings could be read.
  // Piped input is read as it comes, one line per call.
  bool tty = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty && secret) {
    termios quiet = saved;
    // Only ECHO is cleared. Canonical mode stays on, so getline still returns when Enter is
    // pressed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  // At end of input the line stays empty, and the empty-value check in main then rejects it.
  std::getline(std::cin, line);
  if (tty && secret) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed, so a newline is written to keep the next prompt on its own
    // line.
    std::cerr << "\n";
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Start the VeldGate service (installed with 'veldgate -install') with its start\n"
      "parameters: the gate user, the gate password, the PIN of the crypto device and,\n"
      "when the device has one, the device password. Passwords and PIN are asked for\n"
      "without echo (or read one per line from standard input) and are never stored\n"
      "beyond this start; none of them may be empty. All files live below\n"
      "VELDGATE_ROOT (default /).\n"
      "\n"
      "Exit status: 0 started (or written, with --no-start); 1 the parameters could not\n"
      "be written or 'systemctl start' failed (the gateway's own exit status is then in\n"
      "'systemctl status VeldGateService'); 2 bad options or an empty or unusable\n"
      "parameter."};
  std::string user;
  bool with_extra = false;
  bool no_start = false;
  app.add_option("user", user, "gate user name (asked for when missing)");
  app.add_flag("--device-password", with_extra, "also ask for the device password");
  app.add_flag("--no-start", no_start,
               "only write the start parameters; do not run 'systemctl start'");
  app.set_version_flag("--version", "veldgate-start " VELD_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text, and returns 0 only for help and version.
    return app.exit(e) == 0 ? veld::platform::kExitOk : veld::platform::kExitUsage;
  }

  if (user.empty()) user = Ask("Gate user: ", false);
  std::string password = Ask("Gate password: ", true);
  std::string pin = Ask("PIN: ", true);
  // Without --device-password the device password stays empty, and the table below allows that.
  std::string extra = with_extra ? Ask("Device password: ", true) : "";
  // The entries hold references, so the checks see the values as read above.
  const struct {
    const char* name;
    const std::string& value;
    bool may_be_empty;
  } given[] = {{"gate user", user, false},
               {"gate password", password, false},
               {"PIN", pin, false},
               {"device password", extra, !with_extra}};
  for (const auto& p : given) {
    // The file keeps one parameter per line, so a line break inside a value would shift every
    // later one. A user name given on the command line can contain one.
    if (p.value.find('\n') != std::string::npos) {
      std::cerr << "veldgate-start: a parameter may not hold a line break\n";
      return veld::platform::kExitUsage;
    }
    // An empty one would only be refused by the gateway, after systemd started it.
    if (p.value.empty() && !p.may_be_empty) {
      std::cerr << "veldgate-start: the " << p.name << " is empty; nothing was started\n";
      return veld::platform::kExitUsage;
    }
  }

  veld::platform::InstancePaths paths = veld::platform::InstancePaths::FromEnvironment();
  // The order is user, password, PIN and, only with the flag, the device password, so the file has
  // three or four lines.
  std::string content = user + "\n" + password + "\n" + pin + "\n";
  if (with_extra) content += extra + "\n";
  std::string error;
  if (!veld::platform::WriteFileAtomically(paths.StartParamsFile(), content, 0600, &error)) {
    std::cerr << "veldgate-start: " << error << "\n";
    return veld::platform::kExitFailure;
  }
  // With --no-start the file stays in place for a later start.
  if (no_start) return 0;
  std::string output;
  int rc = veld::platform::RunCommand({"systemctl", "start", "VeldGateService"}, &output);
  if (rc != 0) {
    std::cerr << "veldgate-start: systemctl start VeldGateService failed"
              << (output.empty() ? "" : ": " + output);
    // After a failed start the service did not read the file, so it is removed here to keep the
    // secrets from staying on disk.
    unlink(paths.StartParamsFile().c_str());
    return veld::platform::kExitFailure;
  }
  std::cout << "VeldGate Service started; see 'systemctl status VeldGateService' and the "
               "gateway log.\n";
  return 0;
}
