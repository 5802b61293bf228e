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

#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "veld_version.h"

namespace {

// Reads one line from the terminal (or standard input), without echo when `secret`.
std::string Ask(const char* prompt, bool secret) {
  std::cerr << prompt << std::flush;
  termios saved{};
  bool tty = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty && secret) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty && secret) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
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
      "beyond this start. All files live below VELDGATE_ROOT (default /)."};
  std::string user;
  bool with_extra = false;
  bool no_start = false;
  app.add_option("user", user, "gate user name (asked for when missing)");
  app.add_flag("--device-password", with_extra, "also ask for the device password");
  app.add_flag("--no-start", no_start,
               "only write the start parameters; do not run 'systemctl start'");
  app.set_version_flag("--version", "veldgate-start " VELD_VERSION);
  CLI11_PARSE(app, argc, argv);

  if (user.empty()) user = Ask("Gate user: ", false);
  std::string password = Ask("Gate password: ", true);
  std::string pin = Ask("PIN: ", true);
  std::string extra = with_extra ? Ask("Device password: ", true) : "";
  for (const std::string* value : {&user, &password, &pin, &extra}) {
    if (value->find('\n') != std::string::npos) {
      std::cerr << "veldgate-start: a parameter may not hold a line break\n";
      return 2;
    }
  }

  veld::platform::InstancePaths paths = veld::platform::InstancePaths::FromEnvironment();
  std::string content = user + "\n" + password + "\n" + pin + "\n";
  if (with_extra) content += extra + "\n";
  std::string error;
  if (!veld::platform::WriteFileAtomically(paths.StartParamsFile(), content, 0600, &error)) {
    std::cerr << "veldgate-start: " << error << "\n";
    return 1;
  }
  if (no_start) return 0;
  std::string output;
  int rc = veld::platform::RunCommand({"systemctl", "start", "VeldGateService"}, &output);
  if (rc != 0) {
    std::cerr << "veldgate-start: systemctl start VeldGateService failed"
              << (output.empty() ? "" : ": " + output);
    unlink(paths.StartParamsFile().c_str());
    return 1;
  }
  std::cout << "VeldGate Service started; see 'systemctl status VeldGateService' and the "
               "gateway log.\n";
  return 0;
}
