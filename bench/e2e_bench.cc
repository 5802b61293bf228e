// e2e_bench: the end-to-end load run. It makes a fresh instance with veldgate-setup,
// starts kestra-sim and `veldgate -debug` on free loopback ports, then
//   1. N workstation sessions log in through the gateway and send R business requests
//      of S bytes each ("40", echoed by the simulator as "41"), and
//   2. the same N x R requests go straight to the simulator, one TLS link per session
//      with the gateway's certificate (the baseline),
// and prints requests per second, latency percentiles, data throughput, the ratio of
// the two runs and the gateway's resident memory per logged-in session. Every process it
// started is stopped at the end, also on failure and on Ctrl-C; the instance root is
// removed unless --keep is given.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_load.h"
#include "e2e_processes.h"
#include "platform/text_encoding.h"
#include "qelt/cert_file.h"
#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"
#include "qelt/password.h"
#include "qelt/ssl_ctx.h"

namespace veld::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kGateUser[] = "GATE0001";
constexpr char kGatePassword[] = "secret";
constexpr char kPin[] = "1234";

struct Options {
  LoadSpec spec;
  std::string root;
  bool keep = false;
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

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string Tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  while (lines-- > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

// The client context a direct peer uses: the gateway's certificate and its key file
// unsealed under the PIN (padded to 8 characters as the gateway holds it).
struct DirectMaterial {
  qelt::EvpPkeyPtr key;
  qelt::X509Ptr cert;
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
  m->ctx = qelt::QELT_SSL_SetupCtx(device_dir + "root.der", m->key.get(), m->cert.get(), 0, 0, 0,
                                   qelt::kGatewayCipherList, qelt::kSslTls12 | qelt::kSslTls13);
  if (m->ctx == nullptr) {
    *error = "cannot build the TLS client context";
    return false;
  }
  return true;
}

struct Row {
  double rps = 0, p50 = 0, p99 = 0, mbps = 0;
};

Row Figures(const LoadResult& r) {
  Row row;
  const int64_t replies = r.answered + r.refused;
  if (r.seconds > 0) {
    row.rps = static_cast<double>(replies) / r.seconds;
    row.mbps = static_cast<double>(r.bytes) / r.seconds / 1e6;
  }
  row.p50 = Percentile(r.latency_ms, 0.50);
  row.p99 = Percentile(r.latency_ms, 0.99);
  return row;
}

void PrintRow(const char* name, const LoadSpec& spec, const LoadResult& r) {
  const Row f = Figures(r);
  int64_t errors = r.refused;
  for (const auto& [code, count] : r.codes) {
    if (code.size() != 4) errors += count;  // link and logon failures
  }
  std::printf("%-16s %8d %9lld %8d %10.0f %9.3f %9.3f %9.2f %7lld\n", name, r.sessions_up,
              static_cast<long long>(r.answered + r.refused), spec.size, f.rps, f.p50, f.p99,
              f.mbps, static_cast<long long>(errors));
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void PrintReport(const Options& o, const LoadResult& gate, const LoadResult& direct,
                 int64_t rss_before, int64_t rss_with) {
  std::printf("\n%-16s %8s %9s %8s %10s %9s %9s %9s %7s\n", "run", "sessions", "requests", "size",
              "req/s", "p50 ms", "p99 ms", "MB/s", "errors");
  PrintRow("gateway", o.spec, gate);
  PrintRow("direct TLS", o.spec, direct);
  const Row g = Figures(gate), d = Figures(direct);
  std::printf("%-16s %8s %9s %8s %10.2f %9.2f %9.2f %9.2f\n", "gateway/direct", "", "", "",
              Ratio(g.rps, d.rps), Ratio(g.p50, d.p50), Ratio(g.p99, d.p99), Ratio(g.mbps, d.mbps));
  if (rss_before > 0 && rss_with > 0 && gate.sessions_up > 0) {
    std::printf(
        "\ngateway memory per session: %.1f KiB (VmRSS %lld KiB idle, %lld KiB with %d "
        "sessions logged in)\n",
        static_cast<double>(rss_with - rss_before) / gate.sessions_up,
        static_cast<long long>(rss_before), static_cast<long long>(rss_with), gate.sessions_up);
  }
  for (const auto& [name, r] :
       {std::pair<const char*, const LoadResult&>{"gateway", gate}, {"direct TLS", direct}}) {
    for (const auto& [code, count] : r.codes) {
      if (code != "0000") {
        std::printf("%s: %lld x %s%s\n", name, static_cast<long long>(count),
                    code.size() == 4 ? "RETCODE " : "", code.c_str());
      }
    }
  }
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
  const uint16_t gate_port = FreePortBlock(4);
  const uint16_t sim_port = FreePortBlock(2, gate_port, 4);
  if (gate_port == 0 || sim_port == 0) {
    std::fprintf(stderr, "e2e_bench: no free loopback ports found\n");
    return 1;
  }

  std::vector<Operator> operators;
  std::vector<std::string> setup = {bin + "/veldgate-setup",
                                    "--root",
                                    root,
                                    "--gate-user",
                                    kGateUser,
                                    "--pin",
                                    kPin,
                                    "--gate-port",
                                    std::to_string(gate_port),
                                    "--fast-ftp-port",
                                    std::to_string(gate_port + 3),
                                    "--server-port",
                                    std::to_string(sim_port),
                                    "--server-ftp-port",
                                    std::to_string(sim_port + 1)};
  for (int i = 1; i <= o.spec.sessions; ++i) {
    char user[16];
    std::snprintf(user, sizeof user, "OP%04d", i);
    operators.push_back({user, std::string("pw") + user});
    setup.insert(setup.end(), {"--operator", std::string(user) + ":" + operators.back().password,
                               "--service-right", std::string(user) + ":*ALL:" + kBenchService});
  }
  std::string error;
  std::printf("instance %s: gateway ports %u-%u, simulator %u\n", root.c_str(), gate_port,
              gate_port + 3, sim_port);
  std::fflush(stdout);
  if (RunToEnd(setup, root + "/setup.out", &error) != 0) {
    std::fprintf(stderr, "e2e_bench: veldgate-setup failed %s\n%s", error.c_str(),
                 ReadWholeFile(root + "/setup.out").c_str());
    return 1;
  }

  const std::string sim_dir = root + "/etc/kestra-sim/";
  std::error_code ec;
  fs::create_directories(sim_dir + "files", ec);
  fs::create_directories(sim_dir + "tmp", ec);
  if (!WriteText(
          sim_dir + "sim.ini",
          "[Server]\nCertificate = server.pem\nPrivateKey = server.key\n"
          "CaCertificate = root.pem\nFilesDir = files\nTempDir = tmp\nTableVersion = 0000000000\n"
          "LogFile = sim.log\n[Gates]\n" +
              std::string(kGateUser) + " = " + kGatePassword + "\n[Users]\n* = 1\n")) {
    std::fprintf(stderr, "e2e_bench: cannot write %ssim.ini\n", sim_dir.c_str());
    return 1;
  }
  const pid_t sim = processes.Start(
      {bin + "/kestra-sim", "--config", sim_dir + "sim.ini", "--port", std::to_string(sim_port),
       "--ftp-port", std::to_string(sim_port + 1), "--https-port", "0"},
      {}, root + "/sim.out", SIGTERM, &error);
  if (sim < 0 ||
      !WaitForText(
          processes, sim, [&] { return ReadWholeFile(root + "/sim.out"); }, "listening", 10000)) {
    std::fprintf(stderr, "e2e_bench: kestra-sim did not start %s\n%s", error.c_str(),
                 Tail(ReadWholeFile(root + "/sim.out"), 10).c_str());
    return 1;
  }
  const pid_t gate =
      processes.Start({bin + "/veldgate", "-debug", kGateUser, kGatePassword, kPin},
                      {"VELDGATE_ROOT=" + root}, root + "/veldgate.out", SIGINT, &error);
  if (gate < 0 || !WaitForText(
                      processes, gate, [&] { return ReadWholeFile(root + "/veldgate.out"); },
                      "Service is started", 30000)) {
    std::fprintf(
        stderr, "e2e_bench: the gateway did not start %s\n%s%s\n", error.c_str(),
        Tail(ReadWholeFile(root + "/veldgate.out"), 10).c_str(),
        platform::GbkToUtf8(ReadWholeFile(root + "/var/lib/veldgate/veldgate.err")).c_str());
    return 1;
  }
  if (stop.load()) return 130;

  std::printf("%d sessions x %d requests of %d bytes%s\n", o.spec.sessions, o.spec.requests,
              o.spec.size, o.spec.sign ? ", signed" : "");
  std::fflush(stdout);
  const int64_t rss_before = ResidentKib(gate);
  int64_t rss_with = -1;
  const LoadResult through_gate = RunGatewayLoad(
      gate_port, operators, o.spec, [&](int) { rss_with = ResidentKib(gate); }, stop);
  if (stop.load()) return 130;

  DirectMaterial material;
  if (!LoadDirectMaterial(root + "/var/lib/veldgate/ssl/soft/", &material, &error)) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.c_str());
    return 1;
  }
  const DirectPeer peer{material.ctx.get(), material.key.get(), kGateUser, kGatePassword};
  const LoadResult direct = RunDirectLoad(sim_port, peer, operators, o.spec, stop);
  if (stop.load()) return 130;

  PrintReport(o, through_gate, direct, rss_before, rss_with);
  return 0;
}

}  // namespace
}  // namespace veld::bench

int main(int argc, char** argv) {
  using namespace veld::bench;
  Options o;
  CLI::App app{
      "End-to-end load: workstation sessions through the gateway to kestra-sim, and the same "
      "requests straight to kestra-sim over TLS as the baseline. Uses the programs next to "
      "this one and loopback ports only."};
  app.add_option("--sessions", o.spec.sessions, "concurrent sessions (one thread each)")
      ->check(CLI::Range(1, 2000))
      ->capture_default_str();
  app.add_option("--requests", o.spec.requests, "business requests per session")
      ->check(CLI::Range(1, 10000000))
      ->capture_default_str();
  app.add_option("--size", o.spec.size, "data bytes per request")
      ->check(CLI::Range(0, 16 << 20))
      ->capture_default_str();
  app.add_flag("--sign", o.spec.sign, "set SigFlag '1' (the gateway signs; the baseline signs)");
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
