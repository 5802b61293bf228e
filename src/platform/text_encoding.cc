#include "platform/text_encoding.h"

#include <iconv.h>

#include <cerrno>

namespace veld::platform {
namespace {

// Converts with iconv from `from` to `to`; an unconvertible or invalid input sequence
// costs one input byte and puts '?' in the output, so the result is always complete.
std::string Convert(const char* to, const char* from, std::string_view input) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(input);
  std::string out;
  out.reserve(input.size() * 2 + 8);
  char* in_ptr = const_cast<char*>(input.data());
  size_t in_left = input.size();
  char buffer[1024];
  while (in_left > 0) {
    char* out_ptr = buffer;
    size_t out_left = sizeof buffer;
    size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, static_cast<size_t>(out_ptr - buffer));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one byte of input and mark the loss.
      out.push_back('?');
      ++in_ptr;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* out_ptr = buffer;
  size_t out_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
  out.append(buffer, static_cast<size_t>(out_ptr - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) { return Convert("GBK", "UTF-8", utf8); }

std::string GbkToUtf8(std::string_view gbk) { return Convert("UTF-8", "GBK", gbk); }

std::string Utf16LeToGbk(std::string_view utf16le) {
  return Convert("GBK", "UTF-16LE", utf16le.substr(0, utf16le.size() & ~size_t{1}));
}

std::string GbkToUtf16Le(std::string_view gbk) {
  // Through UTF-8, whose replacement '?' is a whole character in UTF-16LE too.
  return Convert("UTF-16LE", "UTF-8", GbkToUtf8(gbk));
}

size_t GbkPrefixLength(std::string_view gbk, size_t max_bytes) {
  size_t keep = 0;
  while (keep < gbk.size()) {
    const auto c = static_cast<unsigned char>(gbk[keep]);
    const size_t width = (c >= 0x81 && c <= 0xFE && keep + 1 < gbk.size()) ? 2 : 1;
    if (keep + width > max_bytes) break;
    keep += width;
  }
  return keep;
}

}  // namespace veld::platform
