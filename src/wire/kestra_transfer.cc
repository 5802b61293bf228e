/*
 * Packs and unpacks the payload that follows a kSslHeadLen-byte SslHead prefix in an FzxyBuf; the
 * prefix carries packed size, zip flag and original size. TransToKestra chooses by payload size: a
 * plain prefix for small payloads, one compress2 stream with flag '1', or a gzip stream deflated
 * in pieces into a second buffer that is swapped in, with flag '2'. When that write fails, the
 * frame goes plain. TransFromKestra checks the prefix against the frame and a caller limit, then
 * inflates into a second buffer of exactly the original size. It swaps that buffer in only on
 * success.
 */
#include "wire/kestra_transfer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "wire/frame_prefix.h"
#include "wire/frame_send.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // deflate/inflate with the gzip wrapper
// Without the +16, inflateInit2 expects the zlib wrapper that compress2 writes for flag '1'.
constexpr int kZlibWindowBits = 15;
constexpr int64_t kHead = kSslHeadLen;

// Returns null instead of throwing when memory runs out. The size is at least 1, so a zero request
// still gives a usable pointer and null always means failure.
std::unique_ptr<uint8_t[]> Scratch(int64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow)
                                        uint8_t[static_cast<size_t>(std::max<int64_t>(bytes, 1))]);
}

// Ends a deflate or inflate stream on every path.
struct DeflateEnd {
  // Built only after the matching init succeeded, so end is called only on an initialised stream.
  z_stream* s;
  ~DeflateEnd() { deflateEnd(s); }
};
struct InflateEnd {
  z_stream* s;
  ~InflateEnd() { inflateEnd(s); }
};

bool RewritePlain(FzxyBuf& buffer, uint32_t payload) {
  // Flag '0' with both sizes set to the payload; the bytes after the prefix stay as they are.
  SslHead head{ToField32(payload), '0', ToField32(payload)};
  return WriteSslHead(buffer, head);
}

// '1': the payload (at most 16 KiB, so the buffer is in memory) as one zlib stream.
int ZipInMemory(FzxyBuf& buffer, uint32_t payload, int level) {
  GateLogger& log = buffer.log();
  std::vector<uint8_t> plain;
  std::vector<uint8_t> packed;
  // compressBound is the most compress2 can write for payload bytes, and compress2 lowers
  // packed_len to the real length.
  uLongf packed_len = compressBound(payload);
  try {
    plain.resize(payload);
    packed.resize(packed_len);
  } catch (const std::bad_alloc&) {
    GateLog(log, "malloc memory(TransToKestra) error!\r\n");
    return 0;
  }
  // The payload is copied out and packed first because SetSize below drops the buffer's content.
  if (buffer.FzxyToMemcpy(plain.data(), kHead, payload) != payload) return 0;
  int rc = compress2(packed.data(), &packed_len, plain.data(), payload, level);
  if (rc != Z_OK) {
    GateLog(log, "TransToKestra: compress() return %d\r\n", rc);
    return 0;
  }
  if (buffer.SetSize(static_cast<int64_t>(packed_len) + kHead) < 0) return 0;
  SslHead head{ToField32(static_cast<uint32_t>(packed_len)), '1', ToField32(payload)};
  if (!WriteSslHead(buffer, head)) return 0;
  if (buffer.MemcpyToFzxy(kHead, packed.data(), static_cast<int64_t>(packed_len)) < 0) {
    return 0;
  }
  return 1;
}

enum class Packed { kOk, kWriteFailed, kFailed };

// Deflates the payload of `from` with the gzip wrapper into `to` after its prefix (`to`
// is sized for the bound); *packed gets the packed length. Frames in memory are packed in
// one call from block to block; file-mode ones move through two work areas.
Packed GzipInto(FzxyBuf& from, uint32_t payload, FzxyBuf& to, int level, int64_t* packed) {
  GateLogger& log = from.log();
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    GateLog(log, "gzopen error\n");
    return Packed::kFailed;
  }
  DeflateEnd end{&zs};
  // Output room after the prefix; ZipThroughFile sized `to` to the gzip bound plus the prefix.
  const int64_t room = to.GetSize() - kHead;
  if (from.GetData() != nullptr && to.GetData() != nullptr) {
    zs.next_in = from.GetData() + kHead;
    zs.avail_in = payload;
    zs.next_out = to.GetData() + kHead;
    zs.avail_out = static_cast<uInt>(room);
    // One Z_FINISH call must end the stream inside room; any other result fails the packing.
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
      GateLog(log, "TransToKestra: deflate() return %d\r\n", Z_BUF_ERROR);
      return Packed::kFailed;
    }
    *packed = static_cast<int64_t>(zs.total_out);
    return Packed::kOk;
  }
  // The input area is never larger than the payload, and the output area is a fixed piece.
  std::unique_ptr<uint8_t[]> in = Scratch(std::min<int64_t>(payload, kFzxyPiece));
  std::unique_ptr<uint8_t[]> out = Scratch(kFzxyPiece);
  if (!in || !out) {
    GateLog(log, "malloc mem error!\r\n");
    return Packed::kFailed;
  }
  int64_t read = 0;
  int64_t written = 0;
  int rc = Z_OK;
  do {
    const int64_t piece = std::min<int64_t>(payload - read, kFzxyPiece);
    if (from.FzxyToMemcpy(in.get(), kHead + read, piece) != piece) return Packed::kFailed;
    read += piece;
    // Only the last piece finishes the stream: 5 MiB is read as 2, 2 and 1 MiB, with Z_FINISH on
    // the third.
    const int flush = read == payload ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in.get();
    zs.avail_in = static_cast<uInt>(piece);
    // While deflate fills the whole output area, more output may be pending, so it is called again
    // with the same flush.
    do {
      zs.next_out = out.get();
      zs.avail_out = static_cast<uInt>(kFzxyPiece);
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        GateLog(log, "TransToKestra: deflate() return %d\r\n", rc);
        return Packed::kFailed;
      }
      const int64_t have = kFzxyPiece - zs.avail_out;
      // Overrunning `to` counts as kFailed, not kWriteFailed, so the caller returns 0 instead of
      // sending the frame plain.
      if (have > room - written) return Packed::kFailed;
      if (have > 0 && to.MemcpyToFzxy(kHead + written, out.get(), have) != have) {
        // A failed write into `to`, such as a full disk, is reported apart so the untouched source
        // can still go out plain.
        return Packed::kWriteFailed;
      }
      written += have;
    } while (zs.avail_out == 0);
  } while (read < payload);
  if (rc != Z_STREAM_END) return Packed::kFailed;
  *packed = written;
  return Packed::kOk;
}

// '2': the payload as a gzip file, packed into a new buffer (in memory as the budget
// allows, else an anonymous file) that is then cut to the packed length.
int ZipThroughFile(FzxyBuf& buffer, uint32_t payload, int level) {
  GateLogger& log = buffer.log();
  FzxyBuf packed_buf(log);
  packed_buf.InitLike(buffer);
  // The gzip wrapper's 18 bytes on top of the zlib stream's bound.
  const int64_t bound = static_cast<int64_t>(compressBound(payload)) + 18;
  // The original frame is untouched at this point, so it is sent plain.
  if (packed_buf.SetSize(bound + kHead) < 0) {
    GateLog(log, "can not open file:%s\r\n", buffer.dir().c_str());
    return RewritePlain(buffer, payload) ? 1 : 0;
  }
  int64_t packed = 0;
  const Packed result = GzipInto(buffer, payload, packed_buf, level, &packed);
  // The caller's buffer is untouched, but the call still returns 0.
  if (result == Packed::kFailed) return 0;
  // The packed length must fit the 32-bit PkgSize of the prefix.
  if (result == Packed::kWriteFailed || packed > static_cast<int64_t>(UINT32_MAX)) {
    // The frame is still whole: it goes out plain.
    GateLog(log, "gzwrite file:%s error,last error=%i\r\n", buffer.dir().c_str(), errno);
    return RewritePlain(buffer, payload) ? 1 : 0;
  }
  SslHead head{ToField32(static_cast<uint32_t>(packed)), '2', ToField32(payload)};
  // Truncate cuts the bound-sized buffer to prefix plus packed bytes. After Swap the old frame is
  // dropped with packed_buf.
  if (!WriteSslHead(packed_buf, head) || packed_buf.Truncate(packed + kHead) < 0) return 0;
  buffer.Swap(packed_buf);
  return 1;
}

enum class Expand { kOk, kCorrupt, kTruncated, kShort, kLong, kNoMemory, kBufferFault };

// Inflates `packed` bytes after the prefix of `from` into `to` after its prefix; the
// result must be exactly `plain` bytes. `gzip` selects the wrapper; gzip data may be
// several members one after another, as gzip itself writes them.
Expand Inflate(FzxyBuf& from, uint32_t packed, FzxyBuf& to, uint32_t plain, bool gzip) {
  std::unique_ptr<uint8_t[]> in = Scratch(std::min<int64_t>(packed, kFzxyPiece));
  // One byte past plain lets an overlong stream show itself. With plain = 100 the area holds 101
  // bytes, and 101 produced bytes give kLong.
  const int64_t out_room = std::min<int64_t>(int64_t{plain} + 1, kFzxyPiece);
  std::unique_ptr<uint8_t[]> out = Scratch(out_room);
  if (!in || !out) return Expand::kNoMemory;
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? kGzipWindowBits : kZlibWindowBits) != Z_OK) {
    return Expand::kNoMemory;
  }
  InflateEnd end{&zs};
  int64_t read = 0;
  int64_t produced = 0;
  for (;;) {
    // Input is refilled only after zlib has consumed all of it.
    if (zs.avail_in == 0 && read < packed) {
      const int64_t piece = std::min<int64_t>(packed - read, kFzxyPiece);
      if (from.FzxyToMemcpy(in.get(), kHead + read, piece) != piece) return Expand::kBufferFault;
      read += piece;
      zs.next_in = in.get();
      zs.avail_in = static_cast<uInt>(piece);
    }
    zs.next_out = out.get();
    zs.avail_out = static_cast<uInt>(out_room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress with the current areas; it is judged below.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Expand::kCorrupt;
    const int64_t have = out_room - zs.avail_out;
    if (have > int64_t{plain} - produced) return Expand::kLong;
    if (have > 0 && to.MemcpyToFzxy(kHead + produced, out.get(), have) != have) {
      return Expand::kBufferFault;
    }
    produced += have;
    const bool more_input = zs.avail_in > 0 || read < packed;
    if (rc == Z_STREAM_END) {
      // Zlib data ends at its stream end. Gzip data also ends once plain bytes are out or input is
      // gone; otherwise inflateReset starts the next member.
      if (!gzip || produced == plain || !more_input) break;
      if (inflateReset(&zs) != Z_OK) return Expand::kCorrupt;  // the next gzip member
    } else if (rc == Z_BUF_ERROR && have == 0 && !more_input) {
      return Expand::kTruncated;  // the input ends inside the stream
    }
  }
  return produced == plain ? Expand::kOk : Expand::kShort;
}

}  // namespace

int TransToKestra(FzxyBuf& buffer, int level) {
  GateLogger& log = buffer.log();
  SslHead head{};
  if (!ReadSslHead(buffer, &head)) {
    GateLog(log, "TransToKestra: frame of %lld bytes has no prefix\r\n",
            static_cast<long long>(buffer.GetSize()));
    return 0;
  }
  const uint32_t payload = WireSize32(head.PkgSize);
  // Added in int64_t, so a PkgSize near UINT32_MAX cannot wrap.
  if (int64_t{payload} + kHead > buffer.GetSize()) {
    GateLog(log, "TransToKestra: PkgSize=%u exceeds the frame of %lld bytes\r\n", payload,
            static_cast<long long>(buffer.GetSize()));
    return 0;
  }
  if (payload <= kPlainLimit) return RewritePlain(buffer, payload) ? 1 : 0;
  // Example: level 12 or -1 becomes kDefaultPackLevel.
  if (level < 0 || level > 9) level = kDefaultPackLevel;
  if (payload <= kZipInMemoryLimit) return ZipInMemory(buffer, payload, level);
  return ZipThroughFile(buffer, payload, level);
}

int TransFromKestra(FzxyBuf& buffer, uint32_t max_org_size) {
  SslHead head{};
  if (!ReadSslHead(buffer, &head)) {
    GateLog(buffer.log(), "TransFromKestra: frame of %lld bytes has no prefix\r\n",
            static_cast<long long>(buffer.GetSize()));
    return 0;
  }
  // Reads the prefix from the buffer itself, then uses the overload that takes it.
  return TransFromKestra(buffer, max_org_size, head, nullptr);
}

int TransFromKestra(FzxyBuf& buffer, uint32_t max_org_size, const SslHead& head,
                    SslHead* plain_head) {
  GateLogger& log = buffer.log();
  if (buffer.GetSize() < kHead) {
    GateLog(log, "TransFromKestra: frame of %lld bytes has no prefix\r\n",
            static_cast<long long>(buffer.GetSize()));
    return 0;
  }
  // Any other flag passes through unchanged and counts as success.
  if (head.ZipFlag != '1' && head.ZipFlag != '2') {
    if (plain_head != nullptr) *plain_head = head;
    return 1;
  }
  const uint32_t packed = WireSize32(head.PkgSize);
  const uint32_t plain = WireSize32(head.OrgSize);
  // A packed frame must be exactly prefix plus PkgSize bytes.
  if (int64_t{packed} + kHead != buffer.GetSize()) {
    GateLog(log, "TransFromKestra: PkgSize=%u does not match the frame of %lld bytes\r\n", packed,
            static_cast<long long>(buffer.GetSize()));
    return 0;
  }
  // Checked before SetSize allocates plain plus prefix bytes.
  if (plain > max_org_size) {
    GateLog(log, "TransFromKestra: OrgSize=%u exceeds MaxFrameSize=%u\r\n", plain, max_org_size);
    return 0;
  }
  FzxyBuf expanded(log);
  expanded.InitLike(buffer);
  if (expanded.SetSize(int64_t{plain} + kHead) < 0) return 0;
  // Both sizes become plain while the zip flag is kept.
  SslHead new_head{ToField32(plain), head.ZipFlag, ToField32(plain)};
  if (!WriteSslHead(expanded, new_head)) return 0;
  const bool gzip = head.ZipFlag == '2';
  const Expand result = Inflate(buffer, packed, expanded, plain, gzip);
  // Only kOk swaps the buffers. In every other case the caller keeps the packed frame, and
  // `expanded` is dropped when it leaves scope.
  switch (result) {
    case Expand::kOk:
      buffer.Swap(expanded);
      if (plain_head != nullptr) *plain_head = new_head;
      return 1;
    case Expand::kNoMemory:
      GateLog(log, "分配内存失败! In TransFromKestra(),last error=%i", ENOMEM);
      return 0;
    case Expand::kBufferFault:
      GateLog(log, "memcpy error in function TransFromKestra()!\r\n");
      return 0;
    case Expand::kLong:
      GateLog(log, "Unzip error:Unziplen!=SrcSize!\r\n");
      return 0;
    case Expand::kShort:
      if (gzip) {
        GateLog(log, "gzread file return %i,want to read Length=%i\r\n", 0,
                static_cast<int>(plain));
      } else {
        GateLog(log, "Unzip error:Unziplen!=SrcSize!\r\n");
      }
      return 0;
    case Expand::kTruncated:
    case Expand::kCorrupt:
      if (gzip) {
        GateLog(log, "gzread file return %i,want to read Length=%i\r\n", -1,
                static_cast<int>(plain));
      } else {
        GateLog(log, "Unzip error!\r\n");
      }
      return 0;
  }
  return 0;
}

}  // namespace veld
