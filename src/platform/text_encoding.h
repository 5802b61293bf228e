// GBK text: every text the gateway sends, logs or stores is GBK, while the sources are
// UTF-8. Texts written in the sources become GBK at this one boundary, through
// Utf8ToGbk or the GBK() macro; console copies go the other way for display.
// All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veld::platform {

// Converts UTF-8 to GBK. A character that GBK cannot hold, or an invalid UTF-8 byte,
// becomes '?'.
std::string Utf8ToGbk(std::string_view utf8);

// Converts GBK to UTF-8 for display. An invalid GBK byte becomes '?'.
std::string GbkToUtf8(std::string_view gbk);

// Converts UTF-16LE (as in file names on the client link) to GBK; an odd trailing byte is
// ignored and a character without a GBK form becomes '?'.
std::string Utf16LeToGbk(std::string_view utf16le);

// Converts GBK to UTF-16LE without a byte-order mark (file names sent to the central
// server); an invalid GBK byte becomes the character '?', so the result is always whole
// 2-byte units.
std::string GbkToUtf16Le(std::string_view gbk);

// GbkPrefixLength: the length of the longest start of `gbk` of at most `max_bytes` bytes
// that ends on a character boundary: a lead byte (0x81-0xFE) and the byte after it form
// one character, every other byte is one. Cutting there never splits a character.
size_t GbkPrefixLength(std::string_view gbk, size_t max_bytes);

}  // namespace veld::platform

// GBK("UTF-8 literal"): the literal's GBK bytes as a NUL-terminated constant. Each use
// converts once, on first use, and keeps the result for the life of the process.
#define GBK(utf8_literal)                                                          \
  ([]() -> const char* {                                                           \
    static const std::string gbk_text = ::veld::platform::Utf8ToGbk(utf8_literal); \
    return gbk_text.c_str();                                                       \
  }())
