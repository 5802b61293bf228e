// The two load runs of the end-to-end program: workstation sessions through the gateway
// (the veldclient library) and the same requests sent straight to the simulator over TLS.
// Each run starts one thread per session and joins them before it returns; the caller
// owns the results. A run may be cut short from another thread through `stop`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "veldclient/message.h"

namespace veld::bench {

// The largest --size: the request data is held once and shared by every session; frames
// stream from it and replies are read piece by piece, never held whole.
inline constexpr int kMaxRequestSize = 256 << 20;
// The largest frame payload of the runs, either way: the data, the header and a
// signature, with room to spare. The simulator is told to take frames this large.
inline constexpr uint32_t kMaxFrame = static_cast<uint32_t>(kMaxRequestSize) + (1u << 20);
// MSGTYPE and the 126-byte header at the start of every request and reply payload.
inline constexpr size_t kHeadLen = 128;

struct LoadSpec {
  int sessions = 4;
  int requests = 200;  // per session
  int size = 1024;     // data bytes per request, at most kMaxRequestSize
  bool sign = false;   // SigFlag '1'
};

struct LoadResult {
  int sessions_up = 0;                   // sessions that logged on
  int64_t answered = 0;                  // replies with RETCODE "0000"
  int64_t refused = 0;                   // replies with another RETCODE
  int64_t bytes = 0;                     // request and reply data bytes moved
  double seconds = 0;                    // from the first request to the last reply
  std::vector<double> latency_ms;        // one per reply, any RETCODE
  std::map<std::string, int64_t> codes;  // RETCODE (or failure text) -> count
};

// One operator as the gateway knows it.
struct Operator {
  std::string user;
  std::string password;
};

// Called once every session has logged on (or failed to) and before the first request,
// with the number of sessions up; the caller reads the memory and CPU time of the process
// in the middle here.
using SessionsReady = std::function<void(int sessions_up)>;

// Gateway run: session i logs on as operators[i % size] at 127.0.0.1:`port`, then sends
// spec.requests business requests ("40", domain/name/type below) of spec.size bytes and
// reads each reply, then logs out. `idle_ready` (may be empty) is called once every
// session has had its last reply and before any logs out, with the number of sessions
// still logged on. Returns the figures; failures are counted in result.codes, never
// fatal.
LoadResult RunGatewayLoad(uint16_t port, const std::vector<Operator>& operators,
                          const LoadSpec& spec, const SessionsReady& ready,
                          const SessionsReady& idle_ready, const std::atomic<bool>& stop);

// Logs `op` on and out `count` times one after the other and returns the time from each
// connect to the logon reply in milliseconds, sorted; a failed logon is left out and
// its reason kept in *error.
std::vector<double> TimeLogons(uint16_t port, const Operator& op, int count, std::string* error);

// What a direct TLS peer of the simulator needs: a client context presenting the
// gateway's certificate (the caller keeps it alive), the gate user and password for the
// "10" logon, and the gateway's private key for signatures (may be null without --sign).
struct DirectPeer {
  SSL_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  std::string gate_user;
  std::string gate_password;
};

// Baseline run: the same load on one TLS link per session to 127.0.0.1:`port`, the
// simulator itself or a TLS relay in front of it: logon "10" as operators[i], then "40"
// frames, each reply read to its end. `ready` (may be empty) as for the gateway run.
LoadResult RunDirectLoad(uint16_t port, const DirectPeer& peer,
                         const std::vector<Operator>& operators, const LoadSpec& spec,
                         const SessionsReady& ready, const std::atomic<bool>& stop);

// The service the requests name; the operators hold a right for it in every domain.
inline constexpr char kBenchDomain[] = "BENCH";
inline constexpr char kBenchService[] = "BENCH_ECHO";
inline constexpr char kBenchType[] = "01";

// The value at quantile `q` (0..1, nearest rank) of `sorted`; 0 when empty.
double Percentile(const std::vector<double>& sorted, double q);

// The fields of business request number `index` of operator `user`: "40" to the bench
// service, SigFlag '1' when `sign`.
client::RequestFields BenchFields(const std::string& user, int index, bool sign);

// The request data of `size` bytes every run sends: text-like, it compresses, but not
// trivially. The same bytes for all runs.
std::string MakePayload(int size);

}  // namespace veld::bench
