// soak: the soak-and-fault bench. It makes a fresh instance with veldgate-setup, starts
// kestra-sim and the gateway, puts a TCP fault proxy of its own between them (the
// gateway's server address is the proxy, which delays, stalls and resets the server
// links on a schedule) and runs N workstation sessions for T minutes, each sending echo
// requests whose data carries the session and a sequence number, checked on every
// reply. It prints the request tally, latencies, and the gateway's memory, threads and
// descriptors at the start and, once every session has ended, at the end.
// Uses the programs next to it and loopback ports only.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_instance.h"
#include "e2e_load.h"
#include "e2e_processes.h"
#include "soak_proxy.h"
#include "veldclient/client_session.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/message.h"

namespace veld::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 60000;  // a reply later than this counts as lost

struct Options {
  int clients = 200;
  double minutes = 5;
  int size = 256;
  int period_ms = 10000;
  bool keep = false;
};

// What the sessions counted; merged under `mu`.
struct Tally {
  std::mutex mu;
  int64_t sent = 0;
  int64_t answered = 0;      // RETCODE "0000" with the request's own data
  int64_t refused = 0;       // another RETCODE (no data to check, or its own data)
  int64_t ended = 0;         // no reply because the session ended (link closed)
  int64_t lost = 0;          // no reply within kTimeoutMs, or a later sequence number came
  int64_t duplicated = 0;    // a reply to an earlier request of the session came again
  int64_t misdelivered = 0;  // the reply carries another session's data
  int64_t logons = 0;
  int64_t logon_failures = 0;
  std::vector<double> latency_ms;
};

// The request data: "SOAK <client> <sequence> " padded to `size` with a pattern.
std::string RequestData(int client, int64_t seq, int size) {
  char head[48];
  const int n =
      snprintf(head, sizeof head, "SOAK %06d %012lld ", client, static_cast<long long>(seq));
  std::string data(head, static_cast<size_t>(n));
  while (data.size() < static_cast<size_t>(size)) data += static_cast<char>('a' + data.size() % 26);
  return data;
}

// Reads client and sequence from a reply's data; false when it is not a soak request.
bool ParseData(const std::string& data, int* client, long long* seq) {
  return sscanf(data.c_str(), "SOAK %d %lld ", client, seq) == 2;
}

void Session(int client, uint16_t port, const Options& o, Clock::time_point deadline,
             const std::atomic<bool>& stop, Tally* tally) {
  char user[16];
  snprintf(user, sizeof user, "OP%04d", client + 1);
  const std::string password = std::string("pw") + user;
  int64_t seq = 0;
  std::vector<double> latencies;
  int64_t sent = 0, answered = 0, refused = 0, ended = 0, lost = 0, duplicated = 0,
          misdelivered = 0, logons = 0, logon_failures = 0;
  while (Clock::now() < deadline && !stop.load()) {
    client::ClientSession session;
    client::ClientError error;
    client::Credentials credentials;
    credentials.user = user;
    credentials.password = password;
    client::LogonReply reply;
    if (!session.Connect("127.0.0.1", port, kTimeoutMs, &error) ||
        !session.Logon(credentials, &reply, &error)) {
      ++logon_failures;
      // The server link may be down for a moment (a reset, a stall); try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    ++logons;
    session.SetTimeout(kTimeoutMs);
    bool up = true;
    while (up && Clock::now() < deadline && !stop.load()) {
      ++seq;
      const std::string data = RequestData(client, seq, o.size);
      const std::string head = client::BuildRequestHead(
          BenchFields(user, static_cast<int>(seq % 1000000000), false), data.size());
      client::MemorySource source(data);
      std::string got;
      client::MemorySink sink(&got);
      client::ReceivedMessage message;
      AnsHead answer{};
      const Clock::time_point t0 = Clock::now();
      if (!session.Send(head, &source, data.size(), &error)) {
        ++ended;  // the session ended before the request left: not sent
        up = false;
        break;
      }
      ++sent;
      if (!session.ReceiveReply(&message, &answer, &sink, &error)) {
        if (error.status == client::ClientStatus::kTimeout) {
          ++lost;
        } else {
          ++ended;
        }
        up = false;
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      const bool ok = std::string(answer.RetCode, 4) == "0000";
      int who = -1;
      long long which = -1;
      if (ParseData(got, &who, &which)) {
        if (who != client) {
          ++misdelivered;
        } else if (which < seq) {
          ++duplicated;
        } else if (which > seq) {
          ++lost;
        } else if (ok && got == data) {
          ++answered;
        } else {
          ++refused;
        }
      } else if (ok) {
        ++lost;  // an answer without the request's data
      } else {
        ++refused;
      }
    }
    if (up) session.Logout(&error);
  }
  std::lock_guard<std::mutex> guard(tally->mu);
  tally->sent += sent;
  tally->answered += answered;
  tally->refused += refused;
  tally->ended += ended;
  tally->lost += lost;
  tally->duplicated += duplicated;
  tally->misdelivered += misdelivered;
  tally->logons += logons;
  tally->logon_failures += logon_failures;
  tally->latency_ms.insert(tally->latency_ms.end(), latencies.begin(), latencies.end());
}

// Threads and open descriptors of process `pid` (-1 when unreadable).
int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
  }
  return -1;
}
int Descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

int Run(const Options& o, ProcessSet& processes, const std::atomic<bool>& stop,
        const std::string& root) {
  const std::string bin = ProgramDir();
  BenchInstance instance = PickBenchInstance("soak", bin, root);
  if (instance.gate_port == 0) return 1;
  const uint16_t gate_port = instance.gate_port;
  const uint16_t sim_port = instance.sim_port;
  const uint16_t proxy_port = FreePortBlock(1);
  if (proxy_port == 0 || (proxy_port >= gate_port && proxy_port < gate_port + 4) ||
      (proxy_port >= sim_port && proxy_port < sim_port + 2)) {
    std::fprintf(stderr, "soak: no free loopback port for the proxy\n");
    return 1;
  }
  instance.server_port = proxy_port;  // the gateway reaches the simulator through the proxy
  std::printf("instance %s: gateway %u, proxy %u -> simulator %u\n", root.c_str(), gate_port,
              proxy_port, sim_port);
  std::fflush(stdout);
  if (SetUpBenchInstance(instance, o.clients).empty()) return 1;
  if (StartBenchSimulator(processes, instance, "") < 0) return 1;
  std::string error;
  FaultSchedule schedule;
  schedule.period_ms = o.period_ms;
  FaultProxy proxy(proxy_port, sim_port, schedule);
  if (!proxy.Start(&error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    return 1;
  }
  const pid_t gate = StartBenchGateway(processes, instance);
  if (gate < 0) return 1;
  const int64_t rss_start = ResidentKib(gate);
  const int threads_start = Threads(gate);
  const int fds_start = Descriptors(gate);
  std::printf("%d clients for %.1f minutes, %d bytes per request, a fault every %d ms\n", o.clients,
              o.minutes, o.size, o.period_ms);
  std::fflush(stdout);

  Tally tally;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(static_cast<int64_t>(o.minutes * 60000));
  std::vector<std::thread> sessions;
  for (int i = 0; i < o.clients; ++i) {
    sessions.emplace_back(Session, i, gate_port, std::cref(o), deadline, std::cref(stop), &tally);
  }
  for (std::thread& t : sessions) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  proxy.Stop();

  // Every session has ended: wait (up to 30 s) for the gateway to go back to idle.
  int threads_end = Threads(gate);
  int fds_end = Descriptors(gate);
  for (int i = 0; i < 300 && (threads_end > threads_start || fds_end > fds_start); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads_end = Threads(gate);
    fds_end = Descriptors(gate);
  }
  const int64_t rss_end = ResidentKib(gate);

  std::sort(tally.latency_ms.begin(), tally.latency_ms.end());
  const ProxyCounts& c = proxy.counts();
  std::printf("proxy: %lld server links, %lld resets, %lld delay and %lld stall periods\n",
              static_cast<long long>(c.accepted.load()), static_cast<long long>(c.resets.load()),
              static_cast<long long>(c.delays.load()), static_cast<long long>(c.stalls.load()));
  std::printf("sessions: %lld logons, %lld logons failed\n", static_cast<long long>(tally.logons),
              static_cast<long long>(tally.logon_failures));
  std::printf(
      "requests: %lld sent in %.0f s, %lld answered, %lld refused, %lld ended with their "
      "session, %lld lost, %lld duplicated, %lld misdelivered\n",
      static_cast<long long>(tally.sent), seconds, static_cast<long long>(tally.answered),
      static_cast<long long>(tally.refused), static_cast<long long>(tally.ended),
      static_cast<long long>(tally.lost), static_cast<long long>(tally.duplicated),
      static_cast<long long>(tally.misdelivered));
  std::printf("latency: p50 %.1f ms, p99 %.1f ms\n", Percentile(tally.latency_ms, 0.5),
              Percentile(tally.latency_ms, 0.99));
  std::printf(
      "gateway: RSS %lld KiB at start, %lld KiB at end (%+lld KiB); threads %d -> %d, "
      "descriptors %d -> %d\n",
      static_cast<long long>(rss_start), static_cast<long long>(rss_end),
      static_cast<long long>(rss_end - rss_start), threads_start, threads_end, fds_start, fds_end);
  const bool clean = tally.lost == 0 && tally.duplicated == 0 && tally.misdelivered == 0;
  if (!clean) std::printf("FAULT: requests were lost, duplicated or misdelivered\n");
  return clean ? 0 : 2;
}

}  // namespace
}  // namespace veld::bench

int main(int argc, char** argv) {
  using namespace veld::bench;
  Options o;
  CLI::App app{
      "Soak and fault bench: N workstation sessions for T minutes through the gateway to "
      "kestra-sim, with a fault proxy between the gateway and the simulator that in turn "
      "delays the server links, stalls them, and resets one in ten of them, once per "
      "--fault-period. Every request carries its session and a sequence number in its data; "
      "the echoed reply must carry the same. Counted: answered (RETCODE 0000 and the "
      "request's own data), refused (another RETCODE), ended with their session (the "
      "gateway closed the session, e.g. after a reset of its server link, before the reply; "
      "the session logs on again and goes on with the next number), lost (no reply within "
      "60 s, or a reply that skips a number), duplicated (a reply to an earlier number), "
      "misdelivered (a reply carrying another session's data). Exit status 2 when any "
      "request was lost, duplicated or misdelivered. Loopback only."};
  app.add_option("--clients", o.clients, "concurrent sessions (one thread each)")
      ->check(CLI::Range(1, 2000))
      ->capture_default_str();
  app.add_option("--minutes", o.minutes, "how long the sessions send")
      ->check(CLI::Range(0.05, 600.0))
      ->capture_default_str();
  app.add_option("--size", o.size, "data bytes per request (at least 32)")
      ->check(CLI::Range(32, 1 << 20))
      ->capture_default_str();
  app.add_option("--fault-period", o.period_ms, "milliseconds between fault events")
      ->check(CLI::Range(500, 600000))
      ->capture_default_str();
  app.add_flag("--keep", o.keep, "keep the instance root, its logs and outputs");
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);

  const char* tmp = getenv("TMPDIR");
  std::string root_pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/veld-soak-XXXXXX";
  std::vector<char> buffer(root_pattern.begin(), root_pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "soak: cannot make a folder like %s\n", root_pattern.c_str());
    return 1;
  }
  const std::string root = buffer.data();
  int status;
  {
    ProcessSet processes;
    std::atomic<bool> stop{false};
    status = Run(o, processes, stop, root);
    processes.StopAll();
  }
  if (o.keep) {
    std::printf("instance kept in %s\n", root.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return status;
}
