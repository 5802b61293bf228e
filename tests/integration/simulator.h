// Instances for the integration tests: made by veldgate-setup below a fresh root, with
// kestra-sim started on the files it wrote (etc/kestra-sim/), all on loopback. Test thread
// only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veld::testing {

// Writes the simulator's configuration below `root` (the gate `gate_user` with password
// "secret", every user accepted, TLS on `port`, fast FTP on port + 1, the announced
// address-table version `table_version`, plus `server_lines` in [Server] and
// `more_sections` at the end) and starts it into `sim`, its output in root/sim.out.
// Returns true once it listens.
inline bool StartSimulator(ChildProcess& sim, const TempRoot& root, uint16_t port,
                           const std::string& table_version = "0000000000",
                           const std::string& gate_user = "GATE0001",
                           const std::string& server_lines = "",
                           const std::string& more_sections = "") {
  const std::string dir = root.Sub("etc/kestra-sim/");
  WriteFile(dir + "files/.keep", "");
  WriteFile(dir + "tmp/.keep", "");
  WriteFile(dir + "sim.ini",
            "[Server]\nCertificate = server.pem\nPrivateKey = server.key\n"
            "CaCertificate = root.pem\nTlsPort = " +
                std::to_string(port) + "\nFtpPort = " + std::to_string(port + 1) +
                "\nHttpsPort = 0\nFilesDir = files\nTempDir = tmp\nTableVersion = " +
                table_version + "\n" + server_lines + "[Gates]\n" + gate_user +
                " = secret\n[Users]\n* = 1\n" + more_sections);
  return sim.Start({BinDir() + "/kestra-sim", "--config", dir + "sim.ini"}, {},
                   root.Sub("sim.out")) &&
         WaitForListening(port, 10000);
}

// Runs veldgate-setup for an instance below `root`: gate user `gate_user`, PIN 1234, the
// gateway's four ports from `gate_port`, the central server at `sim_port` (fast FTP one
// above), plus `extra` options. Returns the tool's exit status; its output in *out.
inline int SetupInstance(const TempRoot& root, const std::string& gate_user, uint16_t gate_port,
                         uint16_t sim_port, const std::vector<std::string>& extra,
                         std::string* out) {
  std::vector<std::string> args = {BinDir() + "/veldgate-setup",
                                   "--root",
                                   root.path(),
                                   "--gate-user",
                                   gate_user,
                                   "--pin",
                                   "1234",
                                   "--gate-port",
                                   std::to_string(gate_port),
                                   "--fast-ftp-port",
                                   std::to_string(gate_port + 3),
                                   "--server-port",
                                   std::to_string(sim_port),
                                   "--server-ftp-port",
                                   std::to_string(sim_port + 1)};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProgram(args, {}, out);
}

// The people most tests log in as: operator op1 (password pw1) in group grp1 (group
// password gpw), followed by `more` setup options (rights, further people).
inline std::vector<std::string> OperatorInGroup(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--operator", "op1:pw1:grp1", "--group", "grp1:gpw"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Sets a registry value (a number) of the instance below `root`, before its gateway starts.
inline void SetRegistryNumber(const TempRoot& root, const char* name, uint32_t value) {
  auto registry = platform::NewRegFileRegistry(root.Sub("etc/veldgate/VELDBASE.reg"));
  registry->CreateKey()->SetDword(name, value);
}

// The command line of `veld request` as `user` (password in `password_file`) through the
// gateway on `gate_port`: one request BANK/`name`/01 with the data of `data_file` and a
// time-out of two minutes, plus `more` options.
inline std::vector<std::string> VeldRequest(uint16_t gate_port, const std::string& user,
                                            const std::string& password_file,
                                            const std::string& name, const std::string& data_file,
                                            const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {BinDir() + "/veld",
                                   "request",
                                   "-u",
                                   user,
                                   "--port",
                                   std::to_string(gate_port),
                                   "--password-file",
                                   password_file,
                                   "--domain",
                                   "BANK",
                                   "--name",
                                   name,
                                   "--type",
                                   "01",
                                   "--data-file",
                                   data_file,
                                   "--timeout",
                                   "120"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Two free ports for the simulator that do not overlap the gateway's four from
// `gate_port`.
inline uint16_t FreeSimulatorPort(uint16_t gate_port) {
  uint16_t port;
  do {
    port = FreePortRange(2);
  } while (port + 1 >= gate_port && port <= gate_port + 3);
  return port;
}

// What every instance test holds: a fresh root, the gateway's four ports and the
// simulator's two (picked free), and the simulator and gateway processes (killed when the
// test ends at the latest). `Base` is the gtest fixture kind (a parameterised one too).
template <typename Base = ::testing::Test>
class InstanceTestOf : public Base {
 protected:
  TempRoot root_;
  uint16_t gate_port_ = FreePortRange(4);
  uint16_t sim_port_ = FreeSimulatorPort(gate_port_);
  ChildProcess sim_;
  ChildProcess gate_;
};
using InstanceTest = InstanceTestOf<>;

// The first line of a sanitizer report in a program's output, or "" when there is none.
// In a sanitizer build veldgate and kestra-sim are instrumented too, and a report from a
// process that a test kills at its end shows nowhere but in its output file.
inline std::string SanitizerReport(const std::string& output) {
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error:"}) {
    const size_t at = output.find(mark);
    if (at != std::string::npos) return output.substr(at, output.find('\n', at) - at);
  }
  return "";
}

}  // namespace veld::testing
