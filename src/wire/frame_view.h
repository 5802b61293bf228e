// FrameView: a whole frame in a message buffer as it is read once when it has arrived:
// its prefix, its MSGTYPE, the MSGTYPE and header bytes as received, and the header
// decoded as a request (ReqHead) or a reply (AnsHead) on first use. Every stage that
// handles the frame afterwards (routing, the rights check, signing and verification, the
// request log, the local services) takes this view instead of reading the buffer's start
// again; the data after the header stays in the buffer.
// A view belongs to the thread that owns the buffer and is valid until the buffer
// changes. Not thread safe.
#pragma once

#include <cstdint>

#include "wire/frame_layout.h"
#include "wire/message_records.h"

namespace veld {

class FzxyBuf;

class FrameView {
 public:
  FrameView() = default;

  // Views the client frame in `buffer` whose prefix was already decoded as `prefix`
  // (the receiver decodes it as it arrives); reads MSGTYPE and the header when the
  // buffer holds them.
  static FrameView OfClient(FzxyBuf& buffer, const TxbHead& prefix);
  // The same for a server frame.
  static FrameView OfServer(FzxyBuf& buffer, const SslHead& prefix);
  // Views a frame whose prefix has not been decoded yet (read from the buffer's start).
  static FrameView ReadClient(FzxyBuf& buffer);
  static FrameView ReadServer(FzxyBuf& buffer);

  // The prefix: false when the buffer is shorter than it (then nothing else is there).
  bool has_prefix() const { return has_prefix_; }
  int64_t prefix_len() const { return prefix_len_; }
  const TxbHead& txb() const { return txb_; }  // client frames
  const SslHead& ssl() const { return ssl_; }  // server frames
  // PkgSize as the prefix announces it (0 without a prefix).
  int64_t pkg() const { return pkg_; }
  // The size of the buffer when the frame was viewed.
  int64_t buffer_size() const { return buffer_size_; }
  // The buffer holds the prefix and all PkgSize bytes it announces.
  bool whole() const { return has_prefix_ && prefix_len_ + pkg_ <= buffer_size_; }

  // MSGTYPE: false when the buffer ends before its two bytes.
  bool has_type() const { return has_type_; }
  const uint8_t* msgtype() const { return head_; }
  bool TypeIs(const char* type) const;
  // MSGTYPE as a terminated text ("" without one).
  const char* type_text() const { return type_text_; }

  // MSGTYPE and header (128 bytes): false when the buffer ends before them.
  bool has_head() const { return has_head_; }
  const uint8_t* head_bytes() const { return head_; }
  // The header decoded as a request or a reply, on first use. Null without a header or
  // when it does not decode.
  const ReqHead* request() const;
  const AnsHead* answer() const;

 private:
  static FrameView Of(FzxyBuf& buffer, int64_t prefix_len, int64_t pkg);

  bool has_prefix_ = false;
  int64_t prefix_len_ = 0;
  TxbHead txb_{};
  SslHead ssl_{};
  int64_t pkg_ = 0;
  int64_t buffer_size_ = 0;
  bool has_type_ = false;
  bool has_head_ = false;
  uint8_t head_[frame::kHead] = {};
  char type_text_[frame::kType + 1] = {};
  // Decoded on first use.
  mutable int req_state_ = 0;  // 0 not yet, 1 decoded, -1 does not decode
  mutable int ans_state_ = 0;
  mutable ReqHead req_{};
  mutable AnsHead ans_{};
};

}  // namespace veld
