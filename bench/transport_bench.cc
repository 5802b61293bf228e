// transport_bench: what the gateway's own framing costs over the bare libraries, on the
// same bytes in one run. For payloads of 4 KiB, 16 KiB, 1 MiB and 64 MiB it times
//   EncryptTxb + DecryptTxb            against  bare DES-EDE-CBC, 16 KiB chunks (OpenSSL)
//   TransToKestra + TransFromKestra    against  bare compress + uncompress (zlib, level 6)
// and prints the ratio of each pair after Google Benchmark's own table. Buffers of 2 MiB
// and more live in files, as in the gateway, in a fresh folder below the current one
// (or below $VELD_BENCH_DIR) that is removed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "services/client_link.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/txb_cipher.h"

namespace {

// One 16-byte key is given to both the gateway cipher and the bare OpenSSL run, so both encrypt
// under the same key; DES-EDE takes a 16-byte key.
constexpr uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// 4096, 16384, 1048576 and 67108864 bytes; PrintRatios walks the same list to build benchmark
// names.
constexpr int64_t kSizes[] = {4 << 10, 16 << 10, 1 << 20, 64 << 20};

// Shared by every benchmark: Frame needs log and dir, which main fills in before any benchmark
// runs.
struct Environment {
  std::unique_ptr<veld::platform::Clock> clock = veld::platform::NewSystemClock();
  std::unique_ptr<veld::GateLogger> log;
  std::string dir;  // ends with '/'
};

Environment& Env() {
  // Function-local static built on first use: clock is made then, while log and dir are set only
  // by main.
  static Environment env;
  return env;
}

// Text-like bytes: they compress, but not trivially. The same bytes for every pair.
const std::string& Payload(int64_t size) {
  // One payload per size, kept for the whole run so that the gateway and bare benchmarks of a size
  // read identical bytes; map nodes do not move, so the returned references stay valid.
  static std::map<int64_t, std::string> payloads;
  std::string& p = payloads[size];
  if (p.empty()) {
    p.resize(static_cast<size_t>(size));
    // A fixed seed gives every run and every benchmark of a size the same sequence.
    uint32_t x = 12345;
    for (char& c : p) {
      x = x * 1103515245u + 12345u;
      // A linear congruential step; bits 16 and up pick one of the string's 29 characters, never
      // its terminating NUL.
      c = "ACCOUNT 0123456789 ,.;TRADE\r\n"[(x >> 16) % 29];
    }
  }
  return p;
}

// A buffer holding the frame prefix of `head_len` bytes and the payload.
std::unique_ptr<veld::FzxyBuf> Frame(int64_t size, bool client) {
  auto buffer = std::make_unique<veld::FzxyBuf>(*Env().log);
  buffer->Init(Env().dir);
  // Client frames carry a 17-byte prefix, server frames a 9-byte one. For example, a 4 KiB client
  // frame is 4113 bytes, with the payload at offsets 17 to 4112.
  const int64_t head = client ? 17 : 9;
  buffer->SetSize(size + head);
  const std::string& payload = Payload(size);
  // The payload is copied in pieces of at most kFzxyPiece bytes, each placed at head plus its
  // offset.
  for (int64_t done = 0; done < size; done += veld::kFzxyPiece) {
    const int64_t piece = std::min(size - done, veld::kFzxyPiece);
    buffer->MemcpyToFzxy(head + done, payload.data() + done, piece);
  }
  const auto n = static_cast<uint32_t>(size);
  // The header goes in after the payload, with the payload length in both length fields.
  if (client) {
    veld::TxbHead h{veld::ToField32(n), '0', veld::ToField32(n), "        "};
    veld::WriteTxbHead(*buffer, h);
  } else {
    veld::SslHead h{veld::ToField32(n), '0', veld::ToField32(n)};
    veld::WriteSslHead(*buffer, h);
  }
  return buffer;
}

void BM_TxbCipher(benchmark::State& state) {
  // The frame is built outside the timed loop; each iteration encrypts and then decrypts that same
  // buffer.
  auto buffer = Frame(state.range(0), true);
  for (auto _ : state) {
    if (veld::EncryptTxb(*buffer, kKey) != 1 || veld::DecryptTxb(*buffer, kKey) != 1) {
      state.SkipWithError("EncryptTxb/DecryptTxb failed");
      break;
    }
  }
  // Only payload bytes are counted, not the header, so the throughput compares directly with the
  // bare run's.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpensslDesEdeCbc(benchmark::State& state) {
  const std::string& plain = Payload(state.range(0));
  // Each 16 KiB chunk is encrypted on its own, and padding adds a full 8-byte block because 16384
  // is a multiple of 8, so 16384 becomes 16392. The extra 16 covers a final partial chunk; 1 MiB
  // needs 1049088 of the 1049104 bytes allotted.
  std::vector<unsigned char> cipher(plain.size() + plain.size() / 16384 * 8 + 16);
  std::vector<unsigned char> back(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[8] = {};
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  for (auto _ : state) {
    size_t written = 0;
    for (size_t off = 0; off < plain.size(); off += 16384) {
      const int chunk = static_cast<int>(std::min<size_t>(16384, plain.size() - off));
      int n = 0, tail = 0;
      // Re-initialising with the same zero IV for each chunk makes every chunk an independent CBC
      // message, padded by EncryptFinal.
      EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, kKey, iv);
      EVP_EncryptUpdate(ctx, cipher.data() + written, &n, in + off, chunk);
      EVP_EncryptFinal_ex(ctx, cipher.data() + written + n, &tail);
      written += static_cast<size_t>(n + tail);
    }
    size_t produced = 0;
    // Decryption steps 16392 bytes, the size of each padded full chunk, so every step decrypts
    // exactly one encrypted chunk; a 4 KiB payload is a single 4104-byte chunk.
    for (size_t off = 0; off < written; off += 16392) {
      const int chunk = static_cast<int>(std::min<size_t>(16392, written - off));
      int n = 0, tail = 0;
      EVP_DecryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, kKey, iv);
      EVP_DecryptUpdate(ctx, back.data() + produced, &n, cipher.data() + off, chunk);
      EVP_DecryptFinal_ex(ctx, back.data() + produced + n, &tail);
      produced += static_cast<size_t>(n + tail);
    }
    benchmark::DoNotOptimize(back.data());
    // produced equals the payload length only when every chunk's padding came off again.
    if (produced != plain.size()) state.SkipWithError("bare DES-EDE-CBC lost bytes");
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KestraTransfer(benchmark::State& state) {
  auto buffer = Frame(state.range(0), false);
  for (auto _ : state) {
    if (veld::TransToKestra(*buffer) != 1 || veld::TransFromKestra(*buffer, 0xFFFFFFFFu) != 1) {
      state.SkipWithError("TransToKestra/TransFromKestra failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZlibCompressUncompress(benchmark::State& state) {
  const std::string& plain = Payload(state.range(0));
  // compressBound is zlib's worst-case output size, so compress2 has room for any input.
  std::vector<Bytef> packed(compressBound(plain.size()));
  std::vector<Bytef> back(plain.size());
  for (auto _ : state) {
    // Both lengths are reset each iteration because compress2 and uncompress overwrite them with
    // the sizes actually used.
    uLongf packed_len = packed.size();
    uLongf back_len = back.size();
    // Z_DEFAULT_COMPRESSION is zlib's level 6.
    compress2(packed.data(), &packed_len, reinterpret_cast<const Bytef*>(plain.data()),
              plain.size(), Z_DEFAULT_COMPRESSION);
    uncompress(back.data(), &back_len, packed.data(), packed_len);
    benchmark::DoNotOptimize(back.data());
    if (back_len != plain.size()) state.SkipWithError("bare zlib lost bytes");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
  // UseRealTime adds /real_time to each benchmark's name, and PrintRatios builds its lookup keys
  // with that suffix.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_TxbCipher)->Apply(Sizes);
BENCHMARK(BM_OpensslDesEdeCbc)->Apply(Sizes);
BENCHMARK(BM_KestraTransfer)->Apply(Sizes);
BENCHMARK(BM_ZlibCompressUncompress)->Apply(Sizes);

// Google Benchmark's console table, and the real time per iteration of every run kept
// for the ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are skipped; when a benchmark is repeated, the last
      // repetition of a name wins.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // Seconds per iteration: 2.0 s accumulated over 100 iterations stores 0.02.
        seconds_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-10s %22s %22s\n", "payload", "EncryptTxb+DecryptTxb", "TransTo+FromKestra");
    std::printf("%-10s %22s %22s\n", "", "/ bare DES-EDE-CBC", "/ bare zlib");
    for (int64_t size : kSizes) {
      // For 4096 this gives keys such as BM_TxbCipher/4096/real_time.
      const std::string arg = "/" + std::to_string(size) + "/real_time";
      std::printf("%-10s %22s %22s\n", Label(size).c_str(),
                  Ratio("BM_TxbCipher" + arg, "BM_OpensslDesEdeCbc" + arg).c_str(),
                  Ratio("BM_KestraTransfer" + arg, "BM_ZlibCompressUncompress" + arg).c_str());
    }
    std::printf(
        "(time of the gateway's operation divided by the bare library's; 1.00 = "
        "no overhead; plain 4 KiB frames skip compression)\n");
  }

 private:
  static std::string Label(int64_t size) {
    // Sizes of 1 MiB and up print in MiB, the rest in KiB: 67108864 gives 64 MiB and 16384 gives
    // 16 KiB.
    return size >= (1 << 20) ? std::to_string(size >> 20) + " MiB"
                             : std::to_string(size >> 10) + " KiB";
  }
  std::string Ratio(const std::string& ours, const std::string& bare) const {
    auto a = seconds_.find(ours), b = seconds_.find(bare);
    // A dash when either run is missing, for instance failed or filtered out, or when the bare
    // time is zero.
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return "-";
    char text[32];
    // Three significant digits: 0.0125 s over 0.01 s prints 1.25.
    std::snprintf(text, sizeof text, "%.3g", a->second / b->second);
    return text;
  }
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over is rejected.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* base = getenv("VELD_BENCH_DIR");
  std::string dir_template = std::string(base != nullptr ? base : ".") + "/transport-bench-XXXXXX";
  // mkdtemp replaces XXXXXX in the string itself, so dir_template then names the folder it made.
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::perror("transport_bench: cannot make its folder");
    return 1;
  }
  Environment& env = Env();
  env.dir = dir_template + "/";
  // The folder and logger are set before RunSpecifiedBenchmarks because Frame uses both.
  env.log = std::make_unique<veld::GateLogger>(*env.clock);
  env.log->SetConsole(stderr);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(dir_template, ignored);
  benchmark::Shutdown();
  return 0;
}
