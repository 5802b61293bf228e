/*
 * Parses an HTTP/1.x response incrementally with a state machine driven by Feed. Bytes gather in
 * head_ until the blank line; ParseHead then reads the status code and the framing headers and
 * picks the body state, and later states pass body bytes to the sink through Deliver. TakeLine
 * gathers chunk-size, chunk-end and trailer lines in line_ across calls. The first error sticks
 * and makes Feed refuse further input, and Finish decides at connection end whether the response
 * was whole.
 */
#include "veldclient/http_response.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace veld::client {
namespace {

// kMaxHead bounds the status line plus headers; kMaxLine bounds each chunk-size, chunk-end or
// trailer line.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxLine = 4096;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips only spaces and tabs.
std::string Trim(const std::string& text) {
  size_t from = 0, to = text.size();
  while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) --to;
  return text.substr(from, to - from);
}

// Digits of `base` only, at least one, no overflow of 60 bits.
bool ParseNumber(const std::string& text, int base, uint64_t* value) {
  // At most fifteen digits keep a hex value under 2^60 and a decimal one under 10^15, so the loop
  // cannot overflow. Signs, spaces and a 0x prefix are refused, and on failure `*value` is left
  // untouched.
  if (text.empty() || text.size() > 15) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

bool HttpResponseReader::Fail(const std::string& why) {
  // Only the first reason is kept; later failures leave error_ as it was.
  if (!failed_) error_ = why;
  failed_ = true;
  return false;
}

bool HttpResponseReader::Deliver(const char* data, size_t size) {
  if (size == 0) return true;
  // Counted before the sink runs, so a refused piece is included in body_bytes_.
  body_bytes_ += size;
  if (!sink_(data, size)) return Fail("the body could not be written");
  return true;
}

// Takes bytes up to and including the next LF; without one, the partial line stays in line_ for
// the next call. Returns false both when the line is unfinished and when it passes kMaxLine
// (counting its LF); only the second case sets `*failed`.
bool HttpResponseReader::TakeLine(const char*& data, size_t& size, bool* failed) {
  const void* lf = memchr(data, '\n', size);
  const size_t take =
      lf == nullptr ? size : static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
  line_.append(data, take);
  data += take;
  size -= take;
  if (line_.size() > kMaxLine) {
    *failed = true;
    return false;
  }
  if (lf == nullptr) return false;
  line_.pop_back();
  // A bare LF ends a line as well as CR LF does.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

bool HttpResponseReader::ParseHead() {
  // head_ holds everything up to and including the empty line.
  size_t at = head_.find("\r\n");
  status_line_ = head_.substr(0, at);
  // The status line must read like "HTTP/1.1 200 ...": a space at index 8 and three digits at
  // indexes 9 to 11.
  if (status_line_.compare(0, 7, "HTTP/1.") != 0 || status_line_.size() < 12 ||
      status_line_[8] != ' ') {
    return Fail("no HTTP status line: " + status_line_.substr(0, 80));
  }
  uint64_t code = 0;
  if (!ParseNumber(status_line_.substr(9, 3), 10, &code) || code < 100 || code > 999) {
    return Fail("bad HTTP status line: " + status_line_.substr(0, 80));
  }
  status_ = static_cast<int>(code);
  bool chunked = false, have_length = false;
  uint64_t length = 0;
  // Header lines without a colon are skipped; names are matched without regard to case and values
  // are trimmed.
  for (size_t from = at + 2; from < head_.size();) {
    size_t end = head_.find("\r\n", from);
    if (end == std::string::npos) end = head_.size();
    const std::string line = head_.substr(from, end - from);
    from = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    } else if (name == "content-length") {
      uint64_t v = 0;
      // Repeated Content-Length headers are allowed only when they carry the same value.
      if (!ParseNumber(value, 10, &v) || (have_length && v != length)) {
        return Fail("bad Content-Length: " + value);
      }
      have_length = true;
      length = v;
    }
  }
  // Any status below 200, and 204 and 304, end the response at its head whatever the headers say.
  // Otherwise chunked framing wins over Content-Length, and with neither the body runs until the
  // connection closes.
  if (status_ == 204 || status_ == 304 || status_ < 200) {
    state_ = kDone;
  } else if (chunked) {
    state_ = kChunkSize;
  } else if (have_length) {
    remaining_ = length;
    state_ = length == 0 ? kDone : kLengthBody;
  } else {
    state_ = kCloseBody;
  }
  return true;
}

bool HttpResponseReader::Feed(const char* data, size_t size) {
  if (failed_) return false;
  while (size > 0) {
    bool bad_line = false;
    switch (state_) {
      case kHead: {
        // Take up to the end of the head only; the rest is body.
        const size_t before = head_.size();
        // Appends at most 4 bytes past kMaxHead, enough to complete a terminator that ends at the
        // limit.
        head_.append(data, std::min(size, kMaxHead + 4 - before));
        // The search starts 3 bytes back so that a CR LF CR LF split across calls is still found.
        // Example: one call ends with CR LF CR and the next starts with LF; the match begins 3
        // bytes before the new data.
        const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (head_.size() > kMaxHead) return Fail("the response head is too long");
          data += head_.size() - before;
          size -= head_.size() - before;
          break;
        }
        // Only the bytes up to the blank line are consumed from this call. head_ is cut back, and
        // the remaining bytes go round the loop again as body.
        const size_t used = end + 4 - before;
        head_.resize(end + 4);
        data += used;
        size -= used;
        if (!ParseHead()) return false;
        break;
      }
      case kLengthBody: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, size));
        if (!Deliver(data, n)) return false;
        data += n;
        size -= n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = kDone;
        break;
      }
      case kCloseBody:
        if (!Deliver(data, size)) return false;
        size = 0;
        break;
      case kChunkSize: {
        if (!TakeLine(data, size, &bad_line)) {
          if (bad_line) return Fail("a chunk size line is too long");
          break;
        }
        // Chunk extensions after ';' are dropped and the size is read as hexadecimal; for example
        // "1a;x=y" gives 26 bytes.
        std::string text = Trim(line_.substr(0, line_.find(';')));
        line_.clear();
        if (!ParseNumber(text, 16, &remaining_)) return Fail("bad chunk size: " + text);
        // A zero size ends the chunks; trailer lines follow until an empty one.
        state_ = remaining_ == 0 ? kTrailer : kChunkData;
        break;
      }
      case kChunkData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, size));
        if (!Deliver(data, n)) return false;
        data += n;
        size -= n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = kChunkEnd;
        break;
      }
      case kChunkEnd: {
        if (!TakeLine(data, size, &bad_line)) {
          if (bad_line) return Fail("a chunk does not end with CR LF");
          break;
        }
        const bool empty = line_.empty();
        line_.clear();
        // The line after the chunk data must be empty, so the data must be followed directly by CR
        // LF (or LF).
        if (!empty) return Fail("a chunk does not end with CR LF");
        state_ = kChunkSize;
        break;
      }
      case kTrailer: {
        if (!TakeLine(data, size, &bad_line)) {
          if (bad_line) return Fail("a trailer line is too long");
          break;
        }
        const bool empty = line_.empty();
        line_.clear();
        if (empty) state_ = kDone;
        break;
      }
      case kDone:
        // Bytes after the end of the response are ignored, and Feed still reports success.
        return true;  // bytes after the response are not part of it
    }
  }
  return true;
}

bool HttpResponseReader::Finish() {
  if (failed_) return false;
  // A close-delimited body is complete exactly when the connection closes.
  if (state_ == kCloseBody) state_ = kDone;
  if (state_ == kDone) return true;
  if (state_ == kHead)
    return Fail(head_.empty() ? "the relay closed without an answer"
                              : "the relay closed inside the response head");
  return Fail("the relay closed before the whole body arrived (" + std::to_string(body_bytes_) +
              " bytes)");
}

}  // namespace veld::client
