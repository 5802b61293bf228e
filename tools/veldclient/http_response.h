// An HTTP/1.x response read as it arrives: the status line and headers are collected
// first (at most 64 KiB), then the body is handed on piece by piece, decoded by its
// framing (Content-Length, chunked, or up to the end of the connection), never held
// whole. One response per object; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace veld::client {

class HttpResponseReader {
 public:
  // Receives each piece of the body; returns false to stop (a local write failed).
  using BodySink = std::function<bool(const char* data, size_t size)>;

  explicit HttpResponseReader(BodySink sink) : sink_(std::move(sink)) {}

  // Takes the next `size` bytes of the connection. False when they are no valid
  // response (error() says why) or the sink stopped.
  bool Feed(const char* data, size_t size);
  // The connection ended: true when the response was whole.
  bool Finish();

  bool headers_done() const { return state_ > kHead; }
  bool done() const { return state_ == kDone; }
  int status() const { return status_; }                           // 0 until the status line
  const std::string& status_line() const { return status_line_; }  // without CR LF
  const std::string& error() const { return error_; }
  uint64_t body_bytes() const { return body_bytes_; }

 private:
  enum State { kHead, kLengthBody, kCloseBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  bool Fail(const std::string& why);
  bool ParseHead();
  bool Deliver(const char* data, size_t size);
  // Collects one line (without CR LF) into line_; true once it is complete.
  bool TakeLine(const char*& data, size_t& size, bool* failed);

  BodySink sink_;
  State state_ = kHead;
  std::string head_;
  std::string line_;
  std::string status_line_;
  std::string error_;
  int status_ = 0;
  uint64_t remaining_ = 0;  // of the body (kLengthBody) or the chunk (kChunkData)
  uint64_t body_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace veld::client
