// e2e_bench: the end-to-end load run. It makes a fresh instance with veldgate-setup,
// starts kestra-sim and `veldgate -debug` on free loopback ports, then
//   1. N workstation sessions log in through the gateway and send R business requests
//      of S bytes each ("40", echoed by the simulator as "41"),
//   2. with --baseline relay, the same N x R requests go over TLS through stunnel, a
//      plain TLS relay of the gateway's shape (TLS in, TLS out to the simulator), and
//   3. the same requests go straight to the simulator, one TLS link per session with the
//      gateway's certificate (the baseline),
// and prints requests per second, latency percentiles, data throughput, the CPU time of
// the process in the middle per request, the ratios to the direct run, the latency the
// gateway and the relay add, the gateway's resident memory per logged-in session, and
// the transform floor of a request (client-link cipher and TLS, measured in this
// process). Every process it started is stopped at the end, also on failure and on
// Ctrl-C; the instance root is removed unless --keep is given.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/gate_config.h"
#include "e2e_floor.h"
#include "e2e_instance.h"
#include "e2e_load.h"
#include "e2e_processes.h"
#include "e2e_relay.h"
#include "platform/registry.h"
#include "platform/text_encoding.h"
#include "qelt/cert_file.h"
#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"
#include "qelt/password.h"
#include "qelt/ssl_ctx.h"
#include "wire/kestra_transfer.h"

namespace veld::bench {
namespace {

namespace fs = std::filesystem;

// Logons timed one after the other on the idle gateway.
constexpr int kTimedLogons = 9;
// The most sessions a run takes; the open-file limit is checked against the count given.
constexpr int kMaxSessions = 10000;

struct Options {
  LoadSpec spec;
  std::string baseline = "direct";  // "relay": also the run through stunnel
  std::string root;
  bool keep = false;
  int zip_level = -1;  // the gateway's ZipLevel setting; -1 leaves its default
};

// Watches for SIGINT and SIGTERM (blocked in every other thread) until it is destroyed;
// on one it raises `stop` and sends the children their stop signals, so the sessions
// fail at once and the main thread runs its ordinary clean-up.
class InterruptWatch final {
 public:
  InterruptWatch(ProcessSet& processes, std::atomic<bool>& stop)
      : thread_([this, &processes, &stop] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          const timespec tick{0, 200 * 1000 * 1000};
          while (!done_.load()) {
            if (sigtimedwait(&set, nullptr, &tick) > 0) {
              stop.store(true);
              std::fprintf(stderr, "e2e_bench: interrupted, stopping\n");
              processes.SignalAll();
            }
          }
        }) {}
  ~InterruptWatch() {
    done_.store(true);
    thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The instance root: --root (made when missing, refused when not empty) or a fresh
// folder below $TMPDIR. *created says whether this run made it, and so may remove it.
bool MakeRoot(const Options& o, std::string* root, bool* created, std::string* error) {
  std::error_code ec;
  if (!o.root.empty()) {
    *root = fs::absolute(o.root, ec).lexically_normal().string();
    if (fs::exists(*root, ec) && !fs::is_empty(*root, ec)) {
      *error = *root + " is not empty; give a fresh folder";
      return false;
    }
    *created = !fs::exists(*root, ec);
    if (!fs::create_directories(*root, ec) && ec) {
      *error = "cannot create " + *root + ": " + ec.message();
      return false;
    }
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veldgate-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot create a folder below " + pattern;
      return false;
    }
    *root = pattern;
    *created = true;
  }
  if (root->back() == '/') root->pop_back();
  return true;
}

// The client context a direct peer uses: the gateway's certificate and its key file
// unsealed under the PIN (padded to 8 characters as the gateway holds it).
struct DirectMaterial {
  qelt::EvpPkeyPtr key;
  qelt::X509Ptr cert;
  qelt::X509Ptr root;
  qelt::SslCtxPtr ctx;
};

bool LoadDirectMaterial(const std::string& device_dir, DirectMaterial* m, std::string* error) {
  std::vector<unsigned char> sealed;
  if (!qelt::ReadSmallFile(device_dir + "signkey.der", 64 * 1024, &sealed)) {
    *error = "cannot read " + device_dir + "signkey.der";
    return false;
  }
  std::vector<unsigned char> der(sealed.size() + 32);
  for (const std::string& pin : {std::string(kPin) + "    ", std::string(kPin)}) {
    uint32_t len = static_cast<uint32_t>(der.size());
    if (qelt::QELT_PasswordDecrypt(pin, sealed.data(), static_cast<uint32_t>(sealed.size()),
                                   der.data(), &len) == qelt::kQeltOk) {
      const unsigned char* p = der.data();
      m->key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(len)));
      break;
    }
  }
  OPENSSL_cleanse(der.data(), der.size());
  if (m->key == nullptr) {
    *error = "cannot unseal the gateway key under the PIN";
    return false;
  }
  m->cert = qelt::LoadCertificateFile(device_dir + "signcert.der");
  if (m->cert == nullptr) {
    *error = "cannot read " + device_dir + "signcert.der";
    return false;
  }
  m->root = qelt::LoadCertificateFile(device_dir + "root.der");
  if (m->root == nullptr) {
    *error = "cannot read " + device_dir + "root.der";
    return false;
  }
  m->ctx = qelt::QELT_SSL_SetupCtx(device_dir + "root.der", m->key.get(), m->cert.get(), 0, 0, 0,
                                   qelt::kGatewayCipherList, qelt::kSslTls12 | qelt::kSslTls13);
  if (m->ctx == nullptr) {
    *error = "cannot build the TLS client context";
    return false;
  }
  return true;
}

// One load run and the CPU time its middle process (gateway or relay) spent from the
// moment every session had logged on to the end of the run; -1 when there is none.
struct Measured {
  LoadResult load;
  int64_t cpu_micros = -1;
};

struct Row {
  double rps = 0, p50 = 0, p99 = 0, mbps = 0;
  double cpu_per_request = -1;  // microseconds
};

int64_t Replies(const LoadResult& r) { return r.answered + r.refused; }

Row Figures(const Measured& m) {
  const LoadResult& r = m.load;
  Row row;
  if (r.seconds > 0) {
    row.rps = static_cast<double>(Replies(r)) / r.seconds;
    row.mbps = static_cast<double>(r.bytes) / r.seconds / 1e6;
  }
  row.p50 = Percentile(r.latency_ms, 0.50);
  row.p99 = Percentile(r.latency_ms, 0.99);
  if (m.cpu_micros >= 0 && Replies(r) > 0) {
    row.cpu_per_request = static_cast<double>(m.cpu_micros) / static_cast<double>(Replies(r));
  }
  return row;
}

void PrintRow(const char* name, const LoadSpec& spec, const Measured& m) {
  const Row f = Figures(m);
  int64_t errors = m.load.refused;
  for (const auto& [code, count] : m.load.codes) {
    if (code.size() != 4) errors += count;  // link and logon failures
  }
  char cpu[32] = "-";
  if (f.cpu_per_request >= 0) std::snprintf(cpu, sizeof cpu, "%.1f", f.cpu_per_request);
  std::printf("%-16s %8d %9lld %10d %10.*f %9.3f %9.3f %9.2f %11s %7lld\n", name,
              m.load.sessions_up, static_cast<long long>(Replies(m.load)), spec.size,
              f.rps < 100 ? 2 : 0, f.rps, f.p50, f.p99, f.mbps, cpu,
              static_cast<long long>(errors));
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void PrintRatios(const char* name, const Row& a, const Row& d) {
  std::printf("%-16s %8s %9s %10s %10.2f %9.2f %9.2f %9.2f\n", name, "", "", "",
              Ratio(a.rps, d.rps), Ratio(a.p50, d.p50), Ratio(a.p99, d.p99), Ratio(a.mbps, d.mbps));
}

// The runs, the ratios to the direct run and the latency the gateway and the relay add.
void PrintRuns(const Options& o, const Measured& gate, const Measured* relay,
               const Measured& direct) {
  std::printf("\n%-16s %8s %9s %10s %10s %9s %9s %9s %11s %7s\n", "run", "sessions", "requests",
              "size", "req/s", "p50 ms", "p99 ms", "MB/s", "CPU us/req", "errors");
  PrintRow("gateway", o.spec, gate);
  if (relay != nullptr) PrintRow("relay (stunnel)", o.spec, *relay);
  PrintRow("direct TLS", o.spec, direct);
  const Row g = Figures(gate), d = Figures(direct);
  PrintRatios("gateway/direct", g, d);
  if (relay == nullptr) return;
  const Row r = Figures(*relay);
  PrintRatios("relay/direct", r, d);
  if (Replies(gate.load) == 0 || Replies(relay->load) == 0 || Replies(direct.load) == 0) {
    std::printf("\nadded p50 latency over direct TLS: - (a run has no replies)\n");
    return;
  }
  const double gate_added = g.p50 - d.p50, relay_added = r.p50 - d.p50;
  std::printf("\nadded p50 latency over direct TLS: gateway %.3f ms, relay %.3f ms", gate_added,
              relay_added);
  if (relay_added > 0) {
    std::printf(", gateway/relay %.2f\n", gate_added / relay_added);
  } else {
    std::printf(", gateway/relay - (the relay added nothing measurable)\n");
  }
}

// The transform floor and the middle processes' CPU per request as multiples of it.
void PrintFloor(const Options& o, uint64_t payload, const Floor& f, const Measured& gate,
                const Measured* relay) {
  std::printf("\ntransform floor per request, %llu payload bytes each way (CPU time in process):\n",
              static_cast<unsigned long long>(payload));
  const auto line = [](const std::string& what, double us, const std::string& note) {
    char figure[32] = "failed";
    if (us >= 0) std::snprintf(figure, sizeof figure, "%.2f us", us);
    std::printf("  %-72s %12s%s\n", what.c_str(), figure, note.c_str());
  };
  line("client-link cipher (DES-EDE-CBC): decrypt request + encrypt reply", f.cipher_us, "");
  line("TLS (" + (f.tls_version.empty() ? std::string("?") : f.tls_version + ", " + f.tls_cipher) +
           "): encrypt request + decrypt reply",
       f.tls_us, "");
  if (payload > kPlainLimit) {
    line("packing (zlib level " +
             std::to_string(o.zip_level >= 0 ? o.zip_level : kDefaultZipLevel) +
             "): pack request + expand reply (packed at level " +
             std::to_string(kDefaultPackLevel) + ")",
         f.pack_us, "");
  }
  if (!f.error.empty()) std::printf("  (%s)\n", f.error.c_str());
  if (f.cipher_us < 0 || f.tls_us < 0 || f.pack_us < 0) return;
  const double floor = f.cipher_us + f.tls_us + f.pack_us;
  line("floor", floor, "");
  char note[96];
  const double g = Figures(gate).cpu_per_request;
  if (g >= 0 && floor > 0) {
    std::snprintf(note, sizeof note, "  %.1f x floor", g / floor);
    line("gateway CPU per request", g, note);
  }
  const double r = relay != nullptr ? Figures(*relay).cpu_per_request : -1;
  if (r >= 0 && f.tls_us > 0) {
    std::snprintf(note, sizeof note, "  %.1f x its floor (TLS twice: %.2f us)", r / (2 * f.tls_us),
                  2 * f.tls_us);
    line("relay CPU per request", r, note);
  }
  if (o.spec.sign) std::printf("  (not in the floor: signing and verifying)\n");
  // The kernel counts CPU time in clock ticks; say so when a total is only a few of them.
  const long tick_us = 1000000 / std::max(1L, sysconf(_SC_CLK_TCK));
  for (const auto& [name, m] :
       {std::pair<const char*, const Measured*>{"gateway", &gate}, {"relay", relay}}) {
    if (m != nullptr && m->cpu_micros >= 0 && m->cpu_micros < 100 * tick_us) {
      std::printf(
          "  (%s: %lld ms of CPU in all, counted in %ld ms ticks; more requests give "
          "finer figures)\n",
          name, static_cast<long long>(m->cpu_micros / 1000), tick_us / 1000);
    }
  }
}

// The gateway's resident memory: idle, with every session logged on, after the requests
// (still logged on), and the logon time of one session on the idle gateway.
struct GateMemory {
  int64_t before = -1;     // KiB, no session
  int64_t with = -1;       // KiB, every session logged on, before the first request
  int64_t after = -1;      // KiB, every session had its replies, still logged on
  int after_sessions = 0;  // sessions still logged on then
  std::vector<double> logon_ms;
  std::string logon_error;
};

void PrintReport(const Options& o, const Measured& gate, const Measured* relay,
                 const Measured& direct, const GateMemory& mem) {
  PrintRuns(o, gate, relay, direct);
  if (mem.before > 0 && mem.with > 0 && gate.load.sessions_up > 0) {
    std::printf(
        "\ngateway memory per session: %.1f KiB (VmRSS %lld KiB idle, %lld KiB with %d "
        "sessions logged in)\n",
        static_cast<double>(mem.with - mem.before) / gate.load.sessions_up,
        static_cast<long long>(mem.before), static_cast<long long>(mem.with),
        gate.load.sessions_up);
  }
  if (mem.before > 0 && mem.after > 0 && mem.after_sessions > 0) {
    std::printf(
        "gateway memory per session after the requests: %.1f KiB (VmRSS %lld KiB with %d "
        "sessions still logged in)\n",
        static_cast<double>(mem.after - mem.before) / mem.after_sessions,
        static_cast<long long>(mem.after), mem.after_sessions);
  }
  if (!mem.logon_ms.empty()) {
    std::printf("logon on the idle gateway, connect to logon reply: median %.3f ms of %zu\n",
                Percentile(mem.logon_ms, 0.5), mem.logon_ms.size());
  } else if (!mem.logon_error.empty()) {
    std::printf("logon on the idle gateway failed: %s\n", mem.logon_error.c_str());
  }
  const Measured none;
  for (const auto& [name, m] : {std::pair<const char*, const Measured&>{"gateway", gate},
                                {"relay", relay != nullptr ? *relay : none},
                                {"direct TLS", direct}}) {
    for (const auto& [code, count] : m.load.codes) {
      if (code != "0000") {
        std::printf("%s: %lld x %s%s\n", name, static_cast<long long>(count),
                    code.size() == 4 ? "RETCODE " : "", code.c_str());
      }
    }
  }
}

// The CPU time `pid` spends on `run`, which calls the hook it is given once every
// session has logged on; *cpu stays -1 when /proc could not be read.
template <typename RunFn>
LoadResult WithCpu(pid_t pid, int64_t* cpu, const SessionsReady& also, RunFn run) {
  int64_t before = -1;
  LoadResult result = run([&](int up) {
    before = CpuMicros(pid);
    if (also) also(up);
  });
  const int64_t after = CpuMicros(pid);
  *cpu = before >= 0 && after >= before ? after - before : -1;
  return result;
}

// Raises this process's open-file limit to its hard limit (the gateway and the
// simulator, started from here, inherit it) and checks that it covers `sessions`: the
// gateway holds a client socket and a server link for each, this process and the
// simulator one socket each. False with *error when it does not.
bool RaiseOpenFileLimit(int sessions, std::string* error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *error = "cannot read the open-file limit";
    return false;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is still bounded by the kernel's per-process maximum.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1 << 20;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  const rlim_t needed = 2 * static_cast<rlim_t>(sessions) + 256;
  if (limit.rlim_cur < needed) {
    *error = std::to_string(sessions) + " sessions need " + std::to_string(needed) +
             " open files in the gateway; the limit is " + std::to_string(limit.rlim_cur) +
             " (raise the hard limit: ulimit -Hn)";
    return false;
  }
  return true;
}

// Everything after the options: returns the exit status.
int Run(const Options& o, ProcessSet& processes, const std::atomic<bool>& stop,
        const std::string& root) {
  const std::string bin = ProgramDir();
  for (const char* program : {"veldgate", "kestra-sim", "veldgate-setup"}) {
    if (access((bin + "/" + program).c_str(), X_OK) != 0) {
      std::fprintf(stderr, "e2e_bench: %s/%s not found; build it first\n", bin.c_str(), program);
      return 1;
    }
  }
  const bool with_relay = o.baseline == "relay";
  if (with_relay && FindProgram({"stunnel4", "stunnel"}).empty()) {
    std::fprintf(stderr,
                 "e2e_bench: --baseline relay needs stunnel (Debian package stunnel4; "
                 ".ci/install-deps installs it)\n");
    return 1;
  }
  const BenchInstance instance = PickBenchInstance("e2e_bench", bin, root);
  if (instance.gate_port == 0) return 1;
  const uint16_t gate_port = instance.gate_port;
  const uint16_t sim_port = instance.sim_port;
  std::printf("instance %s: gateway ports %u-%u, simulator %u\n", root.c_str(), gate_port,
              gate_port + 3, sim_port);
  std::fflush(stdout);
  const std::vector<Operator> operators = SetUpBenchInstance(instance, o.spec.sessions);
  if (operators.empty()) return 1;
  if (o.zip_level >= 0) {
    auto registry = platform::NewRegFileRegistry(root + "/etc/veldgate/VELDBASE.reg");
    auto key = registry->CreateKey();
    if (!key ||
        key->SetDword("ZipLevel", static_cast<uint32_t>(o.zip_level)) != platform::RegStatus::kOk) {
      std::fprintf(stderr, "e2e_bench: cannot set ZipLevel in the instance's registry\n");
      return 1;
    }
  }
  const std::string sim_dir = root + "/etc/kestra-sim/";
  std::string error;
  std::error_code ec;
  const pid_t sim =
      StartBenchSimulator(processes, instance, "MaxFrame = " + std::to_string(kMaxFrame) + "\n");
  if (sim < 0) return 1;
  const pid_t gate = StartBenchGateway(processes, instance);
  if (gate < 0) return 1;
  if (stop.load()) return 130;

  std::printf("%d sessions x %d requests of %d bytes%s\n", o.spec.sessions, o.spec.requests,
              o.spec.size, o.spec.sign ? ", signed" : "");
  std::fflush(stdout);
  GateMemory mem;
  mem.before = ResidentKib(gate);
  Measured through_gate;
  through_gate.load = WithCpu(
      gate, &through_gate.cpu_micros, [&](int) { mem.with = ResidentKib(gate); },
      [&](const SessionsReady& ready) {
        return RunGatewayLoad(
            gate_port, operators, o.spec, ready,
            [&](int still) {
              mem.after = SettledResidentKib(gate);
              mem.after_sessions = still;
            },
            stop);
      });
  if (stop.load()) return 130;
  // Every session has logged out: the gateway is idle again.
  mem.logon_ms = TimeLogons(gate_port, operators[0], kTimedLogons, &mem.logon_error);

  DirectMaterial material;
  const std::string device_dir = root + "/var/lib/veldgate/ssl/soft/";
  if (!LoadDirectMaterial(device_dir, &material, &error)) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.c_str());
    return 1;
  }
  const DirectPeer peer{material.ctx.get(), material.key.get(), kGateUser, kGatePassword};

  Measured relayed;
  if (with_relay) {
    RelaySetup relay;
    relay.dir = root + "/relay";
    relay.port = FreePortBlock(1);
    relay.server_port = sim_port;
    relay.server_cert_pem = sim_dir + "server.pem";
    relay.server_key_pem = sim_dir + "server.key";
    relay.root = material.root.get();
    relay.client_cert = material.cert.get();
    relay.client_key = material.key.get();
    const pid_t stunnel = relay.port == 0 ? -1 : StartRelay(processes, relay, &error);
    if (stunnel < 0) {
      std::fprintf(stderr, "e2e_bench: the relay did not start: %s\n",
                   relay.port == 0 ? "no free loopback port" : error.c_str());
      return 1;
    }
    relayed.load = WithCpu(stunnel, &relayed.cpu_micros, nullptr, [&](const SessionsReady& ready) {
      return RunDirectLoad(relay.port, peer, operators, o.spec, ready, stop);
    });
    processes.Stop(stunnel, 10000);
    if (stop.load()) return 130;
  }

  Measured direct;
  direct.load = RunDirectLoad(sim_port, peer, operators, o.spec, nullptr, stop);
  if (stop.load()) return 130;

  const uint64_t payload =
      kHeadLen + static_cast<uint64_t>(o.spec.size) + (o.spec.sign ? qelt::kSignatureLen : 0);
  FloorSpec floor_spec;
  floor_spec.payload = payload;
  floor_spec.client_ctx = material.ctx.get();
  floor_spec.server_cert_pem = sim_dir + "server.pem";
  floor_spec.server_key_pem = sim_dir + "server.key";
  floor_spec.work_dir = root + "/floor/";
  floor_spec.data = MakePayload(o.spec.size);
  floor_spec.zip_level = o.zip_level >= 0 ? o.zip_level : kDefaultZipLevel;
  fs::create_directories(floor_spec.work_dir, ec);
  const Floor floor = MeasureFloor(floor_spec);

  PrintReport(o, through_gate, with_relay ? &relayed : nullptr, direct, mem);
  PrintFloor(o, payload, floor, through_gate, with_relay ? &relayed : nullptr);
  return 0;
}

}  // namespace
}  // namespace veld::bench

int main(int argc, char** argv) {
  using namespace veld::bench;
  Options o;
  CLI::App app{
      "End-to-end load: workstation sessions through the gateway to kestra-sim, and the same "
      "requests straight to kestra-sim over TLS as the baseline (with --baseline relay also "
      "through a stunnel TLS relay). Uses the programs next to this one and loopback ports "
      "only."};
  app.add_option("--sessions", o.spec.sessions, "concurrent sessions (one thread each)")
      ->check(CLI::Range(1, kMaxSessions))
      ->capture_default_str();
  app.add_option("--requests", o.spec.requests, "business requests per session")
      ->check(CLI::Range(1, 10000000))
      ->capture_default_str();
  app.add_option("--size", o.spec.size, "data bytes per request")
      ->check(CLI::Range(0, kMaxRequestSize))
      ->capture_default_str();
  app.add_option("--baseline", o.baseline,
                 "direct: the requests straight to kestra-sim over TLS; relay: also through "
                 "a plain TLS relay (stunnel) on loopback")
      ->check(CLI::IsMember({"direct", "relay"}))
      ->capture_default_str();
  app.add_flag("--sign", o.spec.sign, "set SigFlag '1' (the gateway signs; the baseline signs)");
  app.add_option("--zip-level", o.zip_level,
                 "the gateway's ZipLevel setting for frames it packs (default: the gateway's)")
      ->check(CLI::Range(0, 9));
  app.add_option("--root", o.root,
                 "instance root (a fresh or empty folder; default: below TMPDIR)");
  app.add_flag("--keep", o.keep, "keep the instance root, its logs and outputs");
  CLI11_PARSE(app, argc, argv);

  // Ctrl-C and SIGTERM go to the watch thread only; a closed peer is a failed write.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string root, error;
  if (!RaiseOpenFileLimit(o.spec.sessions, &error)) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.c_str());
    return 1;
  }
  bool created = false;
  if (!MakeRoot(o, &root, &created, &error)) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.c_str());
    return 1;
  }
  int status;
  {
    ProcessSet processes;
    std::atomic<bool> stop{false};
    InterruptWatch watch(processes, stop);
    status = Run(o, processes, stop, root);
    processes.StopAll();
  }
  if (o.keep || !created) {
    std::printf("instance kept in %s\n", root.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return status;
}
