#include "e2e_load.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"
#include "veldclient/client_session.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/message.h"
#include "veldclient/transport.h"

namespace veld::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 30000;
// A connection the gateway never accepts waits for a challenge that never comes; the
// logon gives up sooner than a request, so such a run still ends in good time. All
// sessions log on at once, and each logon costs the gateway and the simulator a TLS
// handshake and a signature check on two shared cores: a thousand sessions get ten
// seconds more.
constexpr int kLogonTimeoutMs = 10000;
int LogonTimeoutMs(const LoadSpec& spec) { return kLogonTimeoutMs + spec.sessions * 10; }

// How long a request may wait for its reply: the gateway and the simulator unpack, check
// and pack a whole frame before the first byte of the answer leaves, so large requests
// get a second more per MiB of data.
int RequestTimeoutMs(const LoadSpec& spec) { return kTimeoutMs + (spec.size >> 20) * 1000; }
constexpr size_t kServerPrefixLen = 9;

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
// at once and times the request phase. `session(i, tally, logged_on, go, idle)` must
// count `logged_on` down exactly once and wait for `go` before its first request; it
// calls `idle()` (at most once) after its last reply while still logged on, which waits
// until every session has got that far (or ended) and `idle_ready` has run.
template <typename SessionFn>
LoadResult RunSessions(const LoadSpec& spec, const SessionsReady& ready,
                       const SessionsReady& idle_ready, SessionFn session) {
  const size_t n = static_cast<size_t>(spec.sessions);
  std::vector<Tally> tallies(n);
  std::latch logged_on(static_cast<std::ptrdiff_t>(n));
  std::latch go(1);
  std::latch finished(static_cast<std::ptrdiff_t>(n));
  std::latch leave(1);
  std::atomic<int> idle_sessions{0};
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      bool counted = false;
      const auto idle = [&] {
        if (counted) return;
        counted = true;
        ++idle_sessions;
        finished.count_down();
        leave.wait();
      };
      session(static_cast<int>(i), tallies[i], logged_on, go, idle);
      if (!counted) finished.count_down();
    });
  }
  logged_on.wait();
  LoadResult result;
  for (const Tally& t : tallies) result.sessions_up += t.up ? 1 : 0;
  if (ready) ready(result.sessions_up);
  const Clock::time_point start = Clock::now();
  go.count_down();
  finished.wait();
  if (idle_ready) idle_ready(idle_sessions.load());
  leave.count_down();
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

// Bytes per read of a reply and the first piece of data sent along with a request's
// prefix and header.
constexpr size_t kPiece = 64 * 1024;

void PutBig32(std::string* out, uint32_t v) {
  const uint32_t be = htonl(v);
  out->append(reinterpret_cast<const char*>(&be), 4);
}

uint32_t GetBig32(const unsigned char* p) {
  uint32_t be;
  std::memcpy(&be, p, 4);
  return ntohl(be);
}

// The prefix of a plain server frame ('0') of `len` payload bytes, appended to `out`.
void PutServerPrefix(std::string* out, uint32_t len) {
  PutBig32(out, len);
  out->push_back('0');
  PutBig32(out, len);
}

std::string Padded(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

bool SslWriteAll(SSL* ssl, const char* bytes, size_t len) {
  size_t done = 0;
  while (done < len) {
    size_t written = 0;
    if (SSL_write_ex(ssl, bytes + done, len - done, &written) != 1) return false;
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

// Sends one server frame of `head`, `data` and `sig` (may be empty): the prefix, the
// header and the first kPiece bytes of data in one write (the whole frame when it is that
// small), the rest of the data straight from `data`, then the signature. `lead` is the
// caller's scratch buffer, kept between requests.
bool SendServerFrame(SSL* ssl, const std::string& head, const std::string& data,
                     const std::string& sig, std::string* lead) {
  lead->clear();
  PutServerPrefix(lead, static_cast<uint32_t>(head.size() + data.size() + sig.size()));
  lead->append(head);
  const size_t first = std::min(data.size(), kPiece);
  lead->append(data, 0, first);
  const bool whole = first == data.size();
  if (whole) lead->append(sig);
  return SslWriteAll(ssl, lead->data(), lead->size()) &&
         (whole || (SslWriteAll(ssl, data.data() + first, data.size() - first) &&
                    SslWriteAll(ssl, sig.data(), sig.size())));
}

// The signature a signing client puts after header and data, as QELT_Sign makes it (RSA
// PKCS#1 v1.5 over SHA-256), computed over the two pieces so the request is never
// copied whole.
bool SignRequest(EVP_PKEY* key, const std::string& head, const std::string& data,
                 std::string* sig) {
  qelt::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), head.data(), head.size()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1 || len != qelt::kSignatureLen) {
    return false;
  }
  sig->resize(len);
  return EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(sig->data()), &len) == 1 &&
         len == qelt::kSignatureLen;
}

// What a reply frame held: its first kHeadLen plain bytes (MSGTYPE and header) and its
// plain length; the bytes after the header are counted and dropped.
struct ServerReply {
  std::string head;
  uint64_t plain_len = 0;

  void Take(const char* p, size_t n) {
    if (head.size() < kHeadLen) head.append(p, std::min(n, kHeadLen - head.size()));
    plain_len += n;
  }
};

// A zlib inflate stream that ends with the object.
class Inflater final {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }  // zlib or gzip, by its header
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Expands `len` packed bytes into `reply`; a zlib stream or gzip members one after the
  // other. False on damaged data or data after the end of a zlib stream.
  bool Feed(const char* p, size_t len, ServerReply* reply) {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(len);
    for (;;) {
      if (ended_ && z_.avail_in > 0) {
        if (inflateReset(&z_) != Z_OK) return false;  // the next gzip member
        ended_ = false;
      }
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t made = sizeof out_ - z_.avail_out;
      reply->Take(reinterpret_cast<const char*>(out_), made);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        return z_.avail_in == 0;  // nothing left to work on
      } else if (rc != Z_OK) {
        return false;
      }
      if (z_.avail_in == 0 && z_.avail_out > 0) return true;
    }
  }
  // Whether the last stream or member reached its end.
  bool ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  Bytef out_[kPiece];
};

// Reads one server frame to its end into `reply`. False on a lost link, a size above
// kMaxFrame, a plain frame whose sizes differ, or a packed payload that does not expand
// to exactly its OrgSize.
bool ReadServerFrame(SSL* ssl, ServerReply* reply, std::string* why) {
  *reply = ServerReply();
  unsigned char prefix[kServerPrefixLen];
  if (!SslReadAll(ssl, prefix, sizeof prefix)) {
    *why = "link lost";
    return false;
  }
  const uint32_t pkg = GetBig32(prefix);
  const char zip = static_cast<char>(prefix[4]);
  const uint32_t org = GetBig32(prefix + 5);
  if (pkg > kMaxFrame || org > kMaxFrame) {
    *why = "reply too large";
    return false;
  }
  if ((zip != '0' && zip != '1' && zip != '2') || (zip == '0' && pkg != org)) {
    *why = "bad reply frame";
    return false;
  }
  auto inflater = zip == '0' ? nullptr : std::make_unique<Inflater>();
  std::vector<char> piece(std::min<size_t>(kPiece, pkg));
  for (uint32_t done = 0; done < pkg;) {
    const size_t len = std::min<size_t>(piece.size(), pkg - done);
    if (!SslReadAll(ssl, reinterpret_cast<unsigned char*>(piece.data()), len)) {
      *why = "link lost";
      return false;
    }
    done += static_cast<uint32_t>(len);
    if (inflater == nullptr) {
      reply->Take(piece.data(), len);
    } else if (!inflater->Feed(piece.data(), len, reply) || reply->plain_len > org) {
      *why = "bad reply frame";
      return false;
    }
  }
  if ((inflater != nullptr && !inflater->ended()) || reply->plain_len != org) {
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

  // `timeout_ms` limits every later read and write on the link.
  bool Open(uint16_t port, const DirectPeer& peer, const std::string& user, int timeout_ms,
            int connect_timeout_ms, std::string* why) {
    client::ClientError error;
    fd_ = client::ConnectTcp("127.0.0.1", port, connect_timeout_ms, &error);
    if (!fd_.valid()) {
      *why = "connect: " + error.text;
      return false;
    }
    timeval limit{timeout_ms / 1000, 0};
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
    std::string lead;
    ServerReply reply;
    if (!SendServerFrame(ssl_, "10" + body, "", "", &lead) || !ReadServerFrame(ssl_, &reply, why)) {
      if (why->empty()) *why = "logon: link lost";
      return false;
    }
    // "11", then two 16-byte fields, then the result.
    if (reply.plain_len < kHeadLen || reply.head.compare(0, 2, "11") != 0 ||
        reply.head[34] != 'S') {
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

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

LoadResult RunGatewayLoad(uint16_t port, const std::vector<Operator>& operators,
                          const LoadSpec& spec, const SessionsReady& ready,
                          const SessionsReady& idle_ready, const std::atomic<bool>& stop) {
  const std::string data = MakePayload(spec.size);
  return RunSessions(spec, ready, idle_ready,
                     [&](int i, Tally& tally, std::latch& logged_on, std::latch& go,
                         const std::function<void()>& idle) {
                       const Operator& op = operators[static_cast<size_t>(i) % operators.size()];
                       client::ClientSession session;
                       client::ClientError error;
                       client::Credentials credentials;
                       credentials.user = op.user;
                       credentials.password = op.password;
                       client::LogonReply reply;
                       tally.up =
                           session.Connect("127.0.0.1", port, LogonTimeoutMs(spec), &error) &&
                           session.Logon(credentials, &reply, &error);
                       if (!tally.up) tally.Failure("logon failed: " + error.text);
                       session.SetTimeout(RequestTimeoutMs(spec));
                       logged_on.count_down();
                       go.wait();
                       if (!tally.up) return;
                       for (int r = 0; r < spec.requests && !stop.load(); ++r) {
                         const std::string head = client::BuildRequestHead(
                             BenchFields(op.user, r, spec.sign), data.size());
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
                       idle();
                       if (!session.Logout(&error)) tally.Failure("logout failed: " + error.text);
                     });
}

std::vector<double> TimeLogons(uint16_t port, const Operator& op, int count, std::string* error) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    client::ClientSession session;
    client::ClientError failure;
    client::Credentials credentials;
    credentials.user = op.user;
    credentials.password = op.password;
    client::LogonReply reply;
    const Clock::time_point start = Clock::now();
    if (!session.Connect("127.0.0.1", port, kLogonTimeoutMs, &failure) ||
        !session.Logon(credentials, &reply, &failure)) {
      *error = failure.text;
      continue;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    session.Logout(&failure);
  }
  std::sort(times.begin(), times.end());
  return times;
}

LoadResult RunDirectLoad(uint16_t port, const DirectPeer& peer,
                         const std::vector<Operator>& operators, const LoadSpec& spec,
                         const SessionsReady& ready, const std::atomic<bool>& stop) {
  const std::string data = MakePayload(spec.size);
  return RunSessions(
      spec, ready, nullptr,
      [&](int i, Tally& tally, std::latch& logged_on, std::latch& go,
          const std::function<void()>&) {
        const Operator& op = operators[static_cast<size_t>(i) % operators.size()];
        DirectLink link;
        std::string why;
        tally.up =
            link.Open(port, peer, op.user, RequestTimeoutMs(spec), LogonTimeoutMs(spec), &why);
        if (!tally.up) tally.Failure("logon failed: " + why);
        logged_on.count_down();
        go.wait();
        if (!tally.up) return;
        std::string lead;
        std::string sig;
        ServerReply reply;
        for (int r = 0; r < spec.requests && !stop.load(); ++r) {
          // Built per request, as a client would: the header, then (signed) the signature over
          // header and data, which stream from the shared buffer.
          const std::string head =
              client::BuildRequestHead(BenchFields(op.user, r, spec.sign), data.size());
          const Clock::time_point sent = Clock::now();
          sig.clear();
          if (spec.sign && !SignRequest(peer.key, head, data, &sig)) {
            tally.Failure("signing failed");
            return;
          }
          why.clear();
          if (!SendServerFrame(link.ssl(), head, data, sig, &lead) ||
              !ReadServerFrame(link.ssl(), &reply, &why)) {
            tally.Failure("link failed: " + (why.empty() ? std::string("write") : why));
            return;
          }
          const Clock::time_point got = Clock::now();
          AnsHead answer{};
          if (reply.plain_len < kHeadLen ||
              !client::DecodeReplyHead(std::string_view(reply.head).substr(2), &answer)) {
            tally.Failure("short reply");
            return;
          }
          // The reply's data as announced, but never beyond what the frame held.
          const int64_t announced = client::ReplyDataSize(std::string_view(reply.head).substr(2));
          const auto held = static_cast<int64_t>(reply.plain_len - kHeadLen);
          tally.Reply(std::string(answer.RetCode, 4), sent, got,
                      static_cast<int64_t>(data.size()) + std::clamp<int64_t>(announced, 0, held));
        }
      });
}

}  // namespace veld::bench
