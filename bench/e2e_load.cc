#include "e2e_load.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "qelt/signature.h"
#include "veldclient/client_session.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/message.h"
#include "veldclient/transport.h"

namespace veld::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 30000;
// A connection the gateway never accepts waits for a challenge that never comes; the
// logon gives up sooner than a request, so such a run still ends in good time.
constexpr int kLogonTimeoutMs = 10000;
constexpr size_t kServerPrefixLen = 9;
constexpr size_t kHeadLen = 128;  // MSGTYPE and the 126-byte header
constexpr uint32_t kMaxReply = 64u << 20;

// Text-like request data: it compresses, but not trivially. The same bytes for both runs.
std::string MakePayload(int size) {
  std::string p(static_cast<size_t>(size), ' ');
  uint32_t x = 12345;
  for (char& c : p) {
    x = x * 1103515245u + 12345u;
    c = "ACCOUNT 0123456789 ,.;TRADE\r\n"[(x >> 16) % 29];
  }
  return p;
}

client::RequestFields BenchFields(const std::string& user, int index, bool sign) {
  client::RequestFields f;
  f.msgtype = "40";
  f.client_trans_id = std::to_string(index % 1000000000);
  f.domain = kBenchDomain;
  f.name = kBenchService;
  f.type = kBenchType;
  f.user_id = client::WireUserId(user);
  f.operator_id = f.user_id;
  f.sig_flag = sign ? '1' : '0';
  return f;
}

// What one session thread measured; merged into the run's result after the join.
struct Tally {
  bool up = false;
  int64_t answered = 0, refused = 0, bytes = 0;
  Clock::time_point last_reply{};
  std::vector<double> latency_ms;
  std::map<std::string, int64_t> codes;

  void Reply(const std::string& retcode, Clock::time_point sent, Clock::time_point got,
             int64_t moved) {
    latency_ms.push_back(std::chrono::duration<double, std::milli>(got - sent).count());
    last_reply = got;
    bytes += moved;
    ++codes[retcode];
    ++(retcode == "0000" ? answered : refused);
  }
  void Failure(const std::string& text) { ++codes[text]; }
};

// Starts one thread per session, lets them log on, calls `ready`, then releases them all
// at once and times the request phase. `session(i, tally, logged_on, go)` must count
// `logged_on` down exactly once and wait for `go` before its first request.
template <typename SessionFn>
LoadResult RunSessions(const LoadSpec& spec, const SessionsReady& ready, SessionFn session) {
  const size_t n = static_cast<size_t>(spec.sessions);
  std::vector<Tally> tallies(n);
  std::latch logged_on(static_cast<std::ptrdiff_t>(n));
  std::latch go(1);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { session(static_cast<int>(i), tallies[i], logged_on, go); });
  }
  logged_on.wait();
  LoadResult result;
  for (const Tally& t : tallies) result.sessions_up += t.up ? 1 : 0;
  if (ready) ready(result.sessions_up);
  const Clock::time_point start = Clock::now();
  go.count_down();
  for (std::thread& t : threads) t.join();
  Clock::time_point end = start;
  for (Tally& t : tallies) {
    result.answered += t.answered;
    result.refused += t.refused;
    result.bytes += t.bytes;
    if (t.last_reply > end) end = t.last_reply;
    result.latency_ms.insert(result.latency_ms.end(), t.latency_ms.begin(), t.latency_ms.end());
    for (const auto& [code, count] : t.codes) result.codes[code] += count;
  }
  result.seconds = std::chrono::duration<double>(end - start).count();
  std::sort(result.latency_ms.begin(), result.latency_ms.end());
  return result;
}

// ---- the direct TLS peer ----

void PutBig32(std::string* out, uint32_t v) {
  const uint32_t be = htonl(v);
  out->append(reinterpret_cast<const char*>(&be), 4);
}

uint32_t GetBig32(const unsigned char* p) {
  uint32_t be;
  std::memcpy(&be, p, 4);
  return ntohl(be);
}

// A plain server frame ('0') around `payload`.
std::string ServerFrame(const std::string& payload) {
  std::string frame;
  PutBig32(&frame, static_cast<uint32_t>(payload.size()));
  frame.push_back('0');
  PutBig32(&frame, static_cast<uint32_t>(payload.size()));
  return frame + payload;
}

std::string Padded(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

bool SslWriteAll(SSL* ssl, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &written) != 1) return false;
    done += written;
  }
  return true;
}

bool SslReadAll(SSL* ssl, unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    size_t got = 0;
    if (SSL_read_ex(ssl, buf + done, len - done, &got) != 1) return false;
    done += got;
  }
  return true;
}

// Expands a zlib stream or one or more gzip members into exactly `out->size()` bytes.
bool Expand(const std::string& packed, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = Z_OK;
  for (;;) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END && z.avail_in > 0 && z.avail_out > 0) {
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    break;
  }
  const bool ok = rc == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

// Reads one server frame and returns its plain payload. False on a lost link, a size
// above kMaxReply or a payload that does not expand to its OrgSize.
bool ReadServerFrame(SSL* ssl, std::string* payload, std::string* why) {
  unsigned char prefix[kServerPrefixLen];
  if (!SslReadAll(ssl, prefix, sizeof prefix)) {
    *why = "link lost";
    return false;
  }
  const uint32_t pkg = GetBig32(prefix);
  const char zip = static_cast<char>(prefix[4]);
  const uint32_t org = GetBig32(prefix + 5);
  if (pkg > kMaxReply || org > kMaxReply) {
    *why = "reply too large";
    return false;
  }
  std::string packed(pkg, '\0');
  if (!SslReadAll(ssl, reinterpret_cast<unsigned char*>(packed.data()), pkg)) {
    *why = "link lost";
    return false;
  }
  if (zip == '0') {
    *payload = std::move(packed);
    return true;
  }
  payload->assign(org, '\0');
  if ((zip != '1' && zip != '2') || !Expand(packed, payload)) {
    *why = "bad reply frame";
    return false;
  }
  return true;
}

// One TLS link: connect, handshake, logon "10". The link ends with the object.
class DirectLink final {
 public:
  ~DirectLink() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  DirectLink() = default;
  DirectLink(const DirectLink&) = delete;
  DirectLink& operator=(const DirectLink&) = delete;

  bool Open(uint16_t port, const DirectPeer& peer, const std::string& user, std::string* why) {
    client::ClientError error;
    fd_ = client::ConnectTcp("127.0.0.1", port, kTimeoutMs, &error);
    if (!fd_.valid()) {
      *why = "connect: " + error.text;
      return false;
    }
    timeval limit{kTimeoutMs / 1000, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(peer.ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.get()) != 1 || SSL_connect(ssl_) != 1) {
      *why = "TLS handshake failed";
      return false;
    }
    const std::string body = Padded(peer.gate_user, 8) + Padded(user, 8) +
                             Padded(peer.gate_password, 8) + Padded("", 32) +
                             Padded("VELD00011.00.00", 70);
    std::string reply;
    if (!SslWriteAll(ssl_, ServerFrame("10" + body)) || !ReadServerFrame(ssl_, &reply, why)) {
      if (why->empty()) *why = "logon: link lost";
      return false;
    }
    // "11", then two 16-byte fields, then the result.
    if (reply.size() < 2 + 126 || reply.compare(0, 2, "11") != 0 || reply[34] != 'S') {
      *why = "logon refused";
      return false;
    }
    return true;
  }

  SSL* ssl() const { return ssl_; }

 private:
  platform::UniqueFd fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

LoadResult RunGatewayLoad(uint16_t port, const std::vector<Operator>& operators,
                          const LoadSpec& spec, const SessionsReady& ready,
                          const std::atomic<bool>& stop) {
  const std::string data = MakePayload(spec.size);
  return RunSessions(spec, ready, [&](int i, Tally& tally, std::latch& logged_on, std::latch& go) {
    const Operator& op = operators[static_cast<size_t>(i) % operators.size()];
    client::ClientSession session;
    client::ClientError error;
    client::Credentials credentials;
    credentials.user = op.user;
    credentials.password = op.password;
    client::LogonReply reply;
    tally.up = session.Connect("127.0.0.1", port, kLogonTimeoutMs, &error) &&
               session.Logon(credentials, &reply, &error);
    if (!tally.up) tally.Failure("logon failed: " + error.text);
    session.SetTimeout(kTimeoutMs);
    logged_on.count_down();
    go.wait();
    if (!tally.up) return;
    for (int r = 0; r < spec.requests && !stop.load(); ++r) {
      const std::string head =
          client::BuildRequestHead(BenchFields(op.user, r, spec.sign), data.size());
      client::MemorySource source(data);
      client::DiscardSink sink;
      client::ReceivedMessage message;
      AnsHead answer{};
      const Clock::time_point sent = Clock::now();
      if (!session.Send(head, &source, data.size(), &error) ||
          !session.ReceiveReply(&message, &answer, &sink, &error)) {
        tally.Failure("link failed: " + error.text);
        return;
      }
      tally.Reply(std::string(answer.RetCode, 4), sent, Clock::now(),
                  static_cast<int64_t>(data.size() + message.data_len));
    }
    if (!session.Logout(&error)) tally.Failure("logout failed: " + error.text);
  });
}

LoadResult RunDirectLoad(uint16_t port, const DirectPeer& peer,
                         const std::vector<Operator>& operators, const LoadSpec& spec,
                         const std::atomic<bool>& stop) {
  const std::string data = MakePayload(spec.size);
  return RunSessions(
      spec, nullptr, [&](int i, Tally& tally, std::latch& logged_on, std::latch& go) {
        const Operator& op = operators[static_cast<size_t>(i) % operators.size()];
        DirectLink link;
        std::string why;
        tally.up = link.Open(port, peer, op.user, &why);
        if (!tally.up) tally.Failure("logon failed: " + why);
        logged_on.count_down();
        go.wait();
        if (!tally.up) return;
        for (int r = 0; r < spec.requests && !stop.load(); ++r) {
          // Built per request, as a client would: header, data and (signed) the signature
          // over both.
          std::string payload =
              client::BuildRequestHead(BenchFields(op.user, r, spec.sign), data.size()) + data;
          const Clock::time_point sent = Clock::now();
          if (spec.sign) {
            unsigned char sig[qelt::kSignatureLen];
            uint32_t sig_len = sizeof sig;
            if (qelt::QELT_Sign(qelt::kAlgSign, peer.key, payload.data(),
                                static_cast<uint32_t>(payload.size()), sig,
                                &sig_len) != qelt::kQeltOk) {
              tally.Failure("signing failed");
              return;
            }
            payload.append(reinterpret_cast<const char*>(sig), sig_len);
          }
          std::string reply;
          if (!SslWriteAll(link.ssl(), ServerFrame(payload)) ||
              !ReadServerFrame(link.ssl(), &reply, &why)) {
            tally.Failure("link failed: " + (why.empty() ? std::string("write") : why));
            return;
          }
          const Clock::time_point got = Clock::now();
          AnsHead answer{};
          if (reply.size() < kHeadLen ||
              !client::DecodeReplyHead(std::string_view(reply).substr(2), &answer)) {
            tally.Failure("short reply");
            return;
          }
          // The reply's data as announced, but never beyond what the frame holds.
          const int64_t announced = client::ReplyDataSize(std::string_view(reply).substr(2));
          const int64_t held = static_cast<int64_t>(reply.size() - kHeadLen);
          tally.Reply(std::string(answer.RetCode, 4), sent, got,
                      static_cast<int64_t>(data.size()) + std::clamp<int64_t>(announced, 0, held));
        }
      });
}

}  // namespace veld::bench
