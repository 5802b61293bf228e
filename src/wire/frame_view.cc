/*
 * Builds a FrameView by copying a frame's first bytes out of its buffer once. The public
 * constructors decode or accept the prefix and pass to Of, which copies MSGTYPE and, when present,
 * the header. request and answer then decode that copy on first use and cache the outcome.
 */
#include "wire/frame_view.h"

#include <cstring>

#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/record_codec.h"

namespace veld {

FrameView FrameView::Of(FzxyBuf& buffer, int64_t prefix_len, int64_t pkg) {
  FrameView view;
  view.has_prefix_ = true;
  view.prefix_len_ = prefix_len;
  view.pkg_ = pkg;
  view.buffer_size_ = buffer.GetSize();
  const int64_t after = view.buffer_size_ - prefix_len;
  // One read takes MSGTYPE and the header when the buffer holds them, else MSGTYPE alone.
  if (after >= frame::kHead) {
    view.has_head_ = buffer.FzxyToMemcpy(view.head_, prefix_len, frame::kHead) == frame::kHead;
    view.has_type_ = view.has_head_;
  } else if (after >= frame::kType) {
    view.has_type_ = buffer.FzxyToMemcpy(view.head_, prefix_len, frame::kType) == frame::kType;
  }
  // type_text_ starts zeroed, so its third byte stays the terminator.
  if (view.has_type_) memcpy(view.type_text_, view.head_, frame::kType);
  return view;
}

FrameView FrameView::OfClient(FzxyBuf& buffer, const TxbHead& prefix) {
  // A buffer too short for the prefix yields the default view, whose has_prefix is false.
  if (buffer.GetSize() < frame::kClientPrefix) return FrameView();
  FrameView view = Of(buffer, frame::kClientPrefix, WireSize32(prefix.PkgSize));
  view.txb_ = prefix;
  return view;
}

FrameView FrameView::OfServer(FzxyBuf& buffer, const SslHead& prefix) {
  if (buffer.GetSize() < frame::kServerPrefix) return FrameView();
  FrameView view = Of(buffer, frame::kServerPrefix, WireSize32(prefix.PkgSize));
  view.ssl_ = prefix;
  return view;
}

FrameView FrameView::ReadClient(FzxyBuf& buffer) {
  TxbHead prefix{};
  if (!ReadTxbHead(buffer, &prefix)) return FrameView();
  return OfClient(buffer, prefix);
}

FrameView FrameView::ReadServer(FzxyBuf& buffer) {
  SslHead prefix{};
  if (!ReadSslHead(buffer, &prefix)) return FrameView();
  return OfServer(buffer, prefix);
}

bool FrameView::TypeIs(const char* type) const {
  return has_type_ && memcmp(head_, type, frame::kType) == 0;
}

const ReqHead* FrameView::request() const {
  if (req_state_ == 0) {
    // The outcome is cached, failure included, so a header that does not decode is not tried
    // again.
    req_state_ =
        has_head_ && DecodeRecord(head_ + frame::kHeaderAt, frame::kHeader, kReqHeadIn, &req_) == 1
            ? 1
            : -1;
  }
  return req_state_ == 1 ? &req_ : nullptr;
}

const AnsHead* FrameView::answer() const {
  if (ans_state_ == 0) {
    ans_state_ =
        has_head_ && DecodeRecord(head_ + frame::kHeaderAt, frame::kHeader, kAnsHeadIn, &ans_) == 1
            ? 1
            : -1;
  }
  return ans_state_ == 1 ? &ans_ : nullptr;
}

}  // namespace veld
