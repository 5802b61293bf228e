// The benches' instance: an instance made with veldgate-setup below a fresh root whose
// operators OP0001.. may use the bench service in every domain, kestra-sim started on
// its own configuration there, and the gateway started on the instance. Shared by the
// end-to-end bench and the soak bench. Main thread only; every process goes into the
// caller's ProcessSet, which stops it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_load.h"
#include "e2e_processes.h"

namespace veld::bench {

inline constexpr char kGateUser[] = "GATE0001";
inline constexpr char kGatePassword[] = "secret";
inline constexpr char kPin[] = "1234";

struct BenchInstance {
  std::string bin;               // the folder of veldgate, kestra-sim and veldgate-setup
  std::string root;              // the instance root (exists, empty)
  uint16_t gate_port = 0;        // the gateway's four ports from here
  uint16_t sim_port = 0;         // the simulator's TLS port (fast FTP one above)
  uint16_t server_port = 0;      // where the gateway finds the central server's TLS port
  uint16_t server_ftp_port = 0;  // and its fast-FTP port
  const char* who = "bench";     // the program's name in error messages
};

// An instance of `who` below `root` with free loopback ports: the gateway's four and the
// simulator's two, the gateway finding the server at the simulator. gate_port is 0 (and
// the reason on stderr) when no free ports were found.
BenchInstance PickBenchInstance(const char* who, const std::string& bin, const std::string& root);

// Runs veldgate-setup for `operators` operators (OP0001.. with password "pw" + name).
// Returns them, or an empty list (the error on stderr) when the set-up failed.
std::vector<Operator> SetUpBenchInstance(const BenchInstance& instance, int operators);

// Writes kestra-sim's configuration below the root (the gate user, every user accepted,
// `server_lines` added to [Server]) and starts it on the instance's simulator ports.
// Returns its pid once it listens, -1 (the error on stderr) otherwise.
pid_t StartBenchSimulator(ProcessSet& processes, const BenchInstance& instance,
                          const std::string& server_lines);

// Starts `veldgate -debug` on the instance. Returns its pid once it has started, -1 (the
// error and the tail of its output on stderr) otherwise.
pid_t StartBenchGateway(ProcessSet& processes, const BenchInstance& instance);

}  // namespace veld::bench
