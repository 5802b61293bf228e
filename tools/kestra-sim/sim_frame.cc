/*
 * Checks and builds the server-frame prefix, and turns frame payloads into messages and messages
 * into frames. Plain frames are handled in memory. Zipped input and by-size output go through an
 * FzxyBuf laid out as prefix then payload; TransFromKestra or TransToKestra transforms it, and
 * DrainBuffer copies the result out. Forced '1' and '2' output is deflated here with zlib instead.
 * Each Expand or Pack call builds its own buffer, so calls share only the codec's temp directory
 * and logger.
 */
#include "kestra-sim/sim_frame.h"

#include <zlib.h>

#include <cstring>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/record_codec.h"

namespace veld::sim {
namespace {

constexpr int64_t kHead = kSslHeadLen;

// Copies `bytes` after a prefix into a fresh buffer in `dir`.
bool FillBuffer(FzxyBuf& buf, const SslHead& head, const Bytes& bytes) {
  // The buffer is sized for prefix plus payload up front. The payload is then copied in pieces of
  // at most kFzxyPiece, and a short copy counts as failure.
  if (buf.SetSize(kHead + static_cast<int64_t>(bytes.size())) < 0) return false;
  if (!WriteSslHead(buf, head)) return false;
  int64_t done = 0;
  const auto total = static_cast<int64_t>(bytes.size());
  while (done < total) {
    const int64_t piece = std::min<int64_t>(kFzxyPiece, total - done);
    if (buf.MemcpyToFzxy(kHead + done, bytes.data() + done, piece) != piece) return false;
    done += piece;
  }
  return true;
}

// Copies everything from offset `from` to the buffer's end. A `from` beyond the end is rejected
// instead of giving a negative size.
bool DrainBuffer(FzxyBuf& buf, int64_t from, Bytes* out) {
  const int64_t total = buf.GetSize() - from;
  if (total < 0) return false;
  out->resize(static_cast<size_t>(total));
  int64_t done = 0;
  while (done < total) {
    const int64_t piece = std::min<int64_t>(kFzxyPiece, total - done);
    if (buf.FzxyToMemcpy(out->data() + done, from + done, piece) != piece) return false;
    done += piece;
  }
  return true;
}

// One deflate pass over `plain`: a zlib stream, or the gzip format when `gzip`.
bool Deflate(const Bytes& plain, bool gzip, Bytes* packed) {
  // Window bits 15 give a zlib wrapper, and adding 16 selects the gzip wrapper; memory level 8 is
  // zlib's default.
  z_stream s{};
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // deflateBound plus slack lets a single Z_FINISH call finish. Any result other than Z_STREAM_END
  // is failure, and on success the output is shrunk to total_out.
  packed->resize(deflateBound(&s, static_cast<uLong>(plain.size())) + 32);
  s.next_in = const_cast<Bytef*>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = packed->data();
  s.avail_out = static_cast<uInt>(packed->size());
  const int rc = deflate(&s, Z_FINISH);
  const size_t produced = s.total_out;
  deflateEnd(&s);
  if (rc != Z_STREAM_END) return false;
  packed->resize(produced);
  return true;
}

}  // namespace

// Checks run in a fixed order and the first failure is reported: ZipFlag, then both sizes against
// max_frame, then plain-frame equality, then minimum length. E.g. ZipFlag '0' with PkgSize 300 and
// OrgSize 280 under a limit of 1000 fails the equality check.
bool ParseServerPrefix(const uint8_t* prefix, uint32_t max_frame, SslHead* head,
                       std::string* error) {
  SslHead h{};
  if (DecodeRecord(prefix, kSslHeadLen, kSslHeadIn, &h) != 1) {
    *error = "prefix cannot be decoded";
    return false;
  }
  const uint32_t pkg = WireSize32(h.PkgSize);
  const uint32_t org = WireSize32(h.OrgSize);
  char text[160];
  if (h.ZipFlag != '0' && h.ZipFlag != '1' && h.ZipFlag != '2') {
    std::snprintf(text, sizeof text, "bad ZipFlag 0x%02x", static_cast<unsigned char>(h.ZipFlag));
    *error = text;
    return false;
  }
  if (pkg > max_frame || org > max_frame) {
    std::snprintf(text, sizeof text, "frame too large: PkgSize=%u OrgSize=%u limit=%u", pkg, org,
                  max_frame);
    *error = text;
    return false;
  }
  if (h.ZipFlag == '0' && pkg != org) {
    std::snprintf(text, sizeof text, "plain frame with PkgSize=%u but OrgSize=%u", pkg, org);
    *error = text;
    return false;
  }
  // PkgSize 0 is rejected even for a zipped frame, and OrgSize must leave room for at least the
  // MSGTYPE.
  if (pkg == 0 || org < kMsgTypeLen) {
    std::snprintf(text, sizeof text, "frame too short: PkgSize=%u OrgSize=%u", pkg, org);
    *error = text;
    return false;
  }
  *head = h;
  return true;
}

// Writes ZipFlag '0' with PkgSize equal to OrgSize, the only plain form ParseServerPrefix accepts.
void PutPlainPrefix(uint32_t payload_len, uint8_t* prefix) {
  SslHead h{ToField32(payload_len), '0', ToField32(payload_len)};
  EncodeRecord(h, kSslHeadOut, prefix, kSslHeadLen);
}

// log_ is built from *clock_, so clock_ must stay declared before log_. The logger writes to
// standard error.
FrameCodec::FrameCodec(std::string temp_dir)
    : temp_dir_(std::move(temp_dir)),
      clock_(platform::NewSystemClock()),
      log_(std::make_unique<GateLogger>(*clock_)) {
  log_->SetConsole(stderr);
}

// Defined here, where GateLogger and Clock are complete types, because the unique_ptr members need
// complete types to be destroyed.
FrameCodec::~FrameCodec() = default;

bool FrameCodec::Expand(const SslHead& head, const Bytes& packed, uint32_t max_frame, Bytes* plain,
                        std::string* error) {
  // A plain payload is already the message. Its length was tied to OrgSize by ParseServerPrefix,
  // not here.
  if (head.ZipFlag == '0') {
    *plain = packed;
    return true;
  }
  FzxyBuf buf(*log_);
  buf.Init(temp_dir_);
  if (!FillBuffer(buf, head, packed)) {
    *error = "cannot buffer the frame";
    return false;
  }
  // TransFromKestra works on the buffer as filled, prefix first. The expanded message is then read
  // back from just past the prefix and must be exactly OrgSize bytes.
  if (TransFromKestra(buf, max_frame) != 1) {
    *error = std::string("cannot expand a frame with ZipFlag '") + head.ZipFlag + "'";
    return false;
  }
  if (!DrainBuffer(buf, kHead, plain) || plain->size() != WireSize32(head.OrgSize)) {
    *error = "expanded frame has the wrong length";
    return false;
  }
  return true;
}

bool FrameCodec::Pack(const Bytes& plain, char force, Bytes* frame) {
  const auto org = static_cast<uint32_t>(plain.size());
  // '1' deflates as a zlib stream and '2' as gzip. The prefix records the packed size as PkgSize
  // and the plain size as OrgSize.
  if (force == '1' || force == '2') {
    Bytes packed;
    if (!Deflate(plain, force == '2', &packed)) return false;
    frame->resize(kHead + packed.size());
    SslHead h{ToField32(static_cast<uint32_t>(packed.size())), force, ToField32(org)};
    EncodeRecord(h, kSslHeadOut, frame->data(), kSslHeadLen);
    std::memcpy(frame->data() + kHead, packed.data(), packed.size());
    return true;
  }
  if (force == '0') {
    frame->resize(kHead + plain.size());
    PutPlainPrefix(org, frame->data());
    std::memcpy(frame->data() + kHead, plain.data(), plain.size());
    return true;
  }
  // Any `force` other than '0', '1' or '2', 0 included, lands here. The message is staged as a
  // plain frame and TransToKestra transforms the buffer. The whole buffer is then drained from
  // offset 0, prefix included.
  FzxyBuf buf(*log_);
  buf.Init(temp_dir_);
  SslHead h{ToField32(org), '0', ToField32(org)};
  if (!FillBuffer(buf, h, plain) || TransToKestra(buf) != 1) return false;
  return DrainBuffer(buf, 0, frame);
}

}  // namespace veld::sim
