/*
 * Builds and starts the benches' instance in three calls, meant to run in order: PickBenchInstance
 * chooses loopback ports, SetUpBenchInstance runs veldgate-setup with the bench operators, and
 * StartBenchSimulator and then StartBenchGateway launch kestra-sim and the gateway through the
 * caller's ProcessSet. All four functions share one BenchInstance, whose root holds the
 * configuration and each process's captured output. Each step reports failure as an empty or
 * negative result, with its reason and an output tail on stderr.
 */
#include "e2e_instance.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/text_encoding.h"

namespace veld::bench {

namespace fs = std::filesystem;

BenchInstance PickBenchInstance(const char* who, const std::string& bin, const std::string& root) {
  BenchInstance instance;
  instance.who = who;
  instance.bin = bin;
  instance.root = root;
  instance.gate_port = FreePortBlock(4);
  // The simulator's two ports are sought with the gateway's block of four passed in, so the two
  // blocks are picked together.
  instance.sim_port = FreePortBlock(2, instance.gate_port, 4);
  if (instance.gate_port == 0 || instance.sim_port == 0) {
    std::fprintf(stderr, "%s: no free loopback ports found\n", who);
    // Callers test only gate_port, so it is cleared even when just the simulator's block failed.
    instance.gate_port = 0;
  }
  // The gateway reaches the central server at the simulator, whose fast-FTP port sits one above
  // its TLS port.
  instance.server_port = instance.sim_port;
  instance.server_ftp_port = static_cast<uint16_t>(instance.sim_port + 1);
  return instance;
}

std::vector<Operator> SetUpBenchInstance(const BenchInstance& instance, int operators) {
  std::vector<std::string> setup = {instance.bin + "/veldgate-setup",
                                    "--root",
                                    instance.root,
                                    "--gate-user",
                                    kGateUser,
                                    "--pin",
                                    kPin,
                                    "--gate-port",
                                    std::to_string(instance.gate_port),
                                    "--fast-ftp-port",
                                    std::to_string(instance.gate_port + 3),
                                    "--server-port",
                                    std::to_string(instance.server_port),
                                    "--server-ftp-port",
                                    std::to_string(instance.server_ftp_port)};
  std::vector<Operator> made;
  for (int i = 1; i <= operators; ++i) {
    char user[16];
    // For example, i = 12 gives "OP0012" with password "pwOP0012", and a right for
    // "OP0012:*ALL:BENCH_ECHO".
    std::snprintf(user, sizeof user, "OP%04d", i);
    made.push_back({user, std::string("pw") + user});
    setup.insert(setup.end(), {"--operator", std::string(user) + ":" + made.back().password,
                               "--service-right", std::string(user) + ":*ALL:" + kBenchService});
  }
  std::string error;
  if (RunToEnd(setup, instance.root + "/setup.out", &error) != 0) {
    std::fprintf(stderr, "%s: veldgate-setup failed %s\n%s", instance.who, error.c_str(),
                 ReadWholeFile(instance.root + "/setup.out").c_str());
    // An empty list tells the caller that set-up failed, since at least one operator is otherwise
    // expected.
    return {};
  }
  return made;
}

pid_t StartBenchSimulator(ProcessSet& processes, const BenchInstance& instance,
                          const std::string& server_lines) {
  const uint16_t sim_port = instance.sim_port;
  const std::string sim_dir = instance.root + "/etc/kestra-sim/";
  std::error_code ec;
  // Errors are ignored here; a missing folder surfaces when the simulator fails to start.
  fs::create_directories(sim_dir + "files", ec);
  fs::create_directories(sim_dir + "tmp", ec);
  std::ofstream ini(sim_dir + "sim.ini");
  ini << "[Server]\nCertificate = server.pem\nPrivateKey = server.key\n"
         "CaCertificate = root.pem\nFilesDir = files\nTempDir = tmp\nTableVersion = 0000000000\n"
         "LogFile = sim.log\n"
      << server_lines << "[Gates]\n"
      << kGateUser << " = " << kGatePassword << "\n[Users]\n* = 1\n";
  ini.close();
  // Testing the stream after close() also catches write errors from the final flush.
  if (!ini) {
    std::fprintf(stderr, "%s: cannot write %ssim.ini\n", instance.who, sim_dir.c_str());
    return -1;
  }
  std::string error;
  const std::string out = instance.root + "/sim.out";
  const pid_t sim = processes.Start(
      {instance.bin + "/kestra-sim", "--config", sim_dir + "sim.ini", "--port",
       std::to_string(sim_port), "--ftp-port", std::to_string(sim_port + 1), "--https-port", "0"},
      {}, out, SIGTERM, &error);
  // A failed start short-circuits the wait; otherwise the output file is polled for "listening"
  // for up to 10 s.
  if (sim < 0 || !WaitForText(
                     processes, sim, [&] { return ReadWholeFile(out); }, "listening", 10000)) {
    std::fprintf(stderr, "%s: kestra-sim did not start %s\n%s", instance.who, error.c_str(),
                 Tail(ReadWholeFile(out), 10).c_str());
    return -1;
  }
  return sim;
}

pid_t StartBenchGateway(ProcessSet& processes, const BenchInstance& instance) {
  std::string error;
  const std::string out = instance.root + "/veldgate.out";
  const pid_t gate =
      processes.Start({instance.bin + "/veldgate", "-debug", kGateUser, kGatePassword, kPin},
                      {"VELDGATE_ROOT=" + instance.root}, out, SIGINT, &error);
  if (gate < 0 ||
      !WaitForText(
          processes, gate, [&] { return ReadWholeFile(out); }, "Service is started", 30000)) {
    // The gateway's own error file is GBK text and is converted to UTF-8 before printing.
    std::fprintf(
        stderr, "%s: the gateway did not start %s\n%s%s\n", instance.who, error.c_str(),
        Tail(ReadWholeFile(out), 10).c_str(),
        platform::GbkToUtf8(ReadWholeFile(instance.root + "/var/lib/veldgate/veldgate.err"))
            .c_str());
    return -1;
  }
  return gate;
}

}  // namespace veld::bench
