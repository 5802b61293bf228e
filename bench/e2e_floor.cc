#include "e2e_floor.h"

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"
#include "wire/buffer_budget.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/message_records.h"
#include "wire/txb_cipher.h"

namespace veld::bench {
namespace {

constexpr double kMinCpuSeconds = 0.3;
// Frames up to this size are run once untimed first (session tickets, caches); larger
// ones would only double a long run.
constexpr uint64_t kWarmUpLimit = 1 << 20;
constexpr size_t kTlsPiece = 64 * 1024;      // bytes per SSL_write of a frame
constexpr size_t kBioPairSize = 256 * 1024;  // holds a whole piece in TLS records
constexpr size_t kServerPrefix = 9;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `step` (one request's worth of work, false on failure) in doubling batches until
// kMinCpuSeconds of thread CPU time are spent; returns the microseconds per step, or -1
// when a step failed.
template <typename Step>
double CpuMicrosPerStep(uint64_t payload, Step step) {
  if (payload <= kWarmUpLimit && !step()) return -1;
  const double start = ThreadCpuSeconds();
  int64_t done = 0;
  for (int64_t batch = 1;; batch *= 2) {
    for (int64_t i = 0; i < batch; ++i) {
      if (!step()) return -1;
    }
    done += batch;
    const double spent = ThreadCpuSeconds() - start;
    if (spent >= kMinCpuSeconds) return spent * 1e6 / static_cast<double>(done);
  }
}

// Frames of any size the floor measures stay in memory, as the gateway's do.
BufferBudget& MemoryBudget() {
  static BufferBudget budget(int64_t{1} << 32, int64_t{1} << 34);
  return budget;
}

// Fills `frame` (sized) after its prefix of `prefix` bytes with the payload: a header of
// spaces and the run's data, cut or repeated to the payload's length.
bool FillPayload(FzxyBuf& frame, int64_t prefix, const FloorSpec& spec) {
  const auto size = static_cast<int64_t>(spec.payload);
  std::string head(static_cast<size_t>(std::min<int64_t>(size, 128)), ' ');
  if (frame.MemcpyToFzxy(prefix, head.data(), static_cast<int64_t>(head.size())) < 0) return false;
  for (int64_t at = static_cast<int64_t>(head.size()); at < size && !spec.data.empty();) {
    const int64_t n = std::min<int64_t>(size - at, static_cast<int64_t>(spec.data.size()));
    if (frame.MemcpyToFzxy(prefix + at, spec.data.data(), n) != n) return false;
    at += n;
  }
  return true;
}

// Packing: the request packed at the gateway's level and the reply, packed by
// the server at zlib's default level beforehand, expanded. Each step copies the frames
// in afresh (a memory copy, small beside the packing).
double PackMicros(const FloorSpec& spec, std::string* error) {
  const std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger log(*clock);
  log.SetConsole(stderr);
  const auto size = static_cast<int64_t>(spec.payload);
  const int64_t total = static_cast<int64_t>(kServerPrefix) + size;
  FzxyBuf plain(log), request(log), packed_reply(log), reply(log);
  for (FzxyBuf* b : {&plain, &request, &packed_reply, &reply})
    b->Init(spec.work_dir, &MemoryBudget());
  if (plain.SetSize(total) < 0 || !FillPayload(plain, static_cast<int64_t>(kServerPrefix), spec) ||
      !WriteSslHead(plain, PlainSslHead(size)) || packed_reply.SetSize(total) < 0 ||
      packed_reply.MemcpyToFzxy(0, plain.GetData(), total) != total ||
      TransToKestra(packed_reply, kDefaultPackLevel) != 1) {
    *error = "cannot prepare the frames for packing";
    return -1;
  }
  const int64_t packed = packed_reply.GetSize();
  const double us = CpuMicrosPerStep(spec.payload, [&] {
    return request.SetSize(total) == total &&
           request.MemcpyToFzxy(0, plain.GetData(), total) == total &&
           TransToKestra(request, spec.zip_level) == 1 && reply.SetSize(packed) == packed &&
           reply.MemcpyToFzxy(0, packed_reply.GetData(), packed) == packed &&
           TransFromKestra(reply, UINT32_MAX) == 1;
  });
  if (us < 0) *error = "TransToKestra/TransFromKestra failed";
  return us;
}

// The client-link cipher: one plain client frame of `payload` bytes, encrypted and
// decrypted in turn. Request and reply are the same size, so one EncryptTxb and one
// DecryptTxb are the reply's encryption and the request's decryption.
double CipherMicros(const FloorSpec& spec, std::string* error) {
  const std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger log(*clock);
  log.SetConsole(stderr);
  FzxyBuf frame(log);
  const auto size = static_cast<int64_t>(spec.payload);
  if (frame.Init(spec.work_dir, &MemoryBudget()) != 1 ||
      frame.SetSize(static_cast<int64_t>(kTxbLen) + size) < 0) {
    *error = "cannot make a frame buffer of " + std::to_string(size) + " bytes";
    return -1;
  }
  const std::vector<char> piece(static_cast<size_t>(std::min(size, kFzxyPiece)), 'A');
  for (int64_t done = 0; done < size; done += kFzxyPiece) {
    const int64_t n = std::min(size - done, kFzxyPiece);
    if (frame.MemcpyToFzxy(static_cast<int64_t>(kTxbLen) + done, piece.data(), n) != n) {
      *error = "cannot fill the frame buffer";
      return -1;
    }
  }
  WriteTxbHead(frame, PlainTxbHead(size));
  static constexpr uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                       0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  const double us = CpuMicrosPerStep(
      spec.payload, [&] { return EncryptTxb(frame, kKey) == 1 && DecryptTxb(frame, kKey) == 1; });
  if (us < 0) *error = "EncryptTxb/DecryptTxb failed";
  return us;
}

// Moves `n` bytes from `from` to `to` over their BIO pair: writes of kTlsPiece bytes,
// each read out whole before the next. False on a TLS failure or a pair that stalls.
bool Move(SSL* from, SSL* to, uint64_t n, const std::vector<char>& piece, std::vector<char>* sink) {
  uint64_t written = 0, read = 0;
  while (read < n) {
    bool moved = false;
    if (written < n) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), n - written));
      size_t w = 0;
      const int rc = SSL_write_ex(from, piece.data(), want, &w);
      if (rc == 1) {
        written += w;
        moved = true;
      } else if (SSL_get_error(from, rc) != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    }
    for (;;) {
      size_t r = 0;
      const int rc = SSL_read_ex(to, sink->data(), sink->size(), &r);
      if (rc == 1) {
        read += r;
        moved = true;
        continue;
      }
      if (SSL_get_error(to, rc) != SSL_ERROR_WANT_READ) return false;
      break;
    }
    if (!moved) return false;
  }
  return read == n;
}

// Runs the handshake of the pair to its end. False when either side fails.
bool Handshake(SSL* client, SSL* server) {
  for (int round = 0; round < 100; ++round) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) return true;
    for (const auto& [ssl, rc] : {std::pair{client, c}, std::pair{server, s}}) {
      const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    }
  }
  return false;
}

// TLS as the gateway runs it to the central server: the gateway's own client context
// against a server context with the simulator's certificate, TLS 1.2 and 1.3, security
// level 1 and the gateway's cipher list. A request frame goes from client to server and
// a reply of the same size back; the pair does each transform on both sides, so half
// the CPU time is the gateway's share.
double TlsMicros(const FloorSpec& spec, Floor* floor) {
  qelt::SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  if (server_ctx == nullptr ||
      SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(server_ctx.get(), qelt::kGatewayCipherList) != 1) {
    floor->error = "cannot build the TLS server context";
    return -1;
  }
  SSL_CTX_set_security_level(server_ctx.get(), 1);
  if (SSL_CTX_use_certificate_chain_file(server_ctx.get(), spec.server_cert_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server_ctx.get(), spec.server_key_pem.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    floor->error = "cannot load " + spec.server_cert_pem + " and " + spec.server_key_pem;
    return -1;
  }
  qelt::SslPtr client(SSL_new(spec.client_ctx));
  qelt::SslPtr server(SSL_new(server_ctx.get()));
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  if (client == nullptr || server == nullptr ||
      BIO_new_bio_pair(&client_bio, kBioPairSize, &server_bio, kBioPairSize) != 1) {
    floor->error = "cannot build the in-memory TLS pair";
    return -1;
  }
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  if (!Handshake(client.get(), server.get())) {
    floor->error = "the in-memory TLS handshake failed";
    return -1;
  }
  floor->tls_version = SSL_get_version(client.get());
  floor->tls_cipher = SSL_get_cipher_name(client.get());
  const std::vector<char> piece(kTlsPiece, 'A');
  std::vector<char> sink(kTlsPiece);
  const uint64_t frame = kServerPrefix + spec.payload;
  const double us = CpuMicrosPerStep(spec.payload, [&] {
    return Move(client.get(), server.get(), frame, piece, &sink) &&
           Move(server.get(), client.get(), frame, piece, &sink);
  });
  if (us < 0) {
    floor->error = "the in-memory TLS exchange failed";
    return -1;
  }
  return us / 2;
}

}  // namespace

Floor MeasureFloor(const FloorSpec& spec) {
  Floor floor;
  floor.cipher_us = CipherMicros(spec, &floor.error);
  floor.tls_us = TlsMicros(spec, &floor);
  if (spec.payload > kPlainLimit) floor.pack_us = PackMicros(spec, &floor.error);
  return floor;
}

}  // namespace veld::bench
