// Field conversions of the record codec. Native fields are read and written with memcpy so
// that a record inside a byte buffer needs no particular alignment.
#include "wire/record_codec.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veld {
namespace {

using codec_detail::AlignUp;
using codec_detail::NativeAlign;
using codec_detail::NativeSideOf;
using codec_detail::NativeType;
using codec_detail::NativeWidth;

// Scratch text for text-to-number fields: the digits end at the field's end.
struct NumberText {
  char text[100];
};

NumberText CopyNumberText(const char* src, uint32_t width) {
  NumberText scratch{};
  std::memcpy(scratch.text, src, width < sizeof(scratch.text) ? width : sizeof(scratch.text) - 1);
  return scratch;
}

// Decimal text as atol reads it, clamped to [lo, hi] instead of overflowing.
long ReadDecimal(const char* src, uint32_t width, long lo, long hi) {
  NumberText scratch = CopyNumberText(src, width);
  long value = std::strtol(scratch.text, nullptr, 10);
  if (value < lo) value = lo;
  if (value > hi) value = hi;
  return value;
}

// Writes `value` right-aligned in `width` characters, filled on the left with '0'; a '-'
// stays where the formatting put it ("000-42"). A text longer than the field keeps its
// last `width` characters, so the write never leaves the field.
void WriteDecimal(char* dst, uint32_t width, long value) {
  char text[32];
  const int n = std::snprintf(text, sizeof(text), "%ld", value);
  const size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (len >= width) {
    std::memcpy(dst, text + (len - width), width);
    return;
  }
  std::memset(dst, '0', width - len);
  std::memcpy(dst + (width - len), text, len);
}

// Amount in hundredths: "%016.0f" of value * 100, its first `width` characters. A field
// wider than the text gets the same digits right-aligned with '0' fill.
void WriteMoney(char* dst, uint32_t width, double value) {
  char text[400];
  const int n = std::snprintf(text, sizeof(text), "%016.0f", value * 100.0);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (len >= sizeof(text)) len = sizeof(text) - 1;
  if (len >= width) {
    std::memcpy(dst, text, width);
    return;
  }
  std::memset(dst, '0', width - len);
  std::memcpy(dst + (width - len), text, len);
}

// Converts one field; returns false for a pair the codec does not know.
bool ConvertField(const FieldDesc& f, char* dst, const char* src) {
  const uint32_t w = f.width;
  switch (f.from) {
    case 'A':
      switch (f.to) {
        case 'A':
          std::memcpy(dst, src, w);
          return true;
        case 'C':
          std::memcpy(dst, src, w);
          dst[w] = '\0';
          return true;
        case 'L': {
          const auto v = static_cast<int32_t>(ReadDecimal(src, w, INT32_MIN, INT32_MAX));
          std::memcpy(dst, &v, sizeof(v));
          return true;
        }
        case 'S': {
          const auto v = static_cast<int16_t>(ReadDecimal(src, w, INT16_MIN, INT16_MAX));
          std::memcpy(dst, &v, sizeof(v));
          return true;
        }
        case 'M': {
          NumberText scratch = CopyNumberText(src, w);
          const double v = std::strtod(scratch.text, nullptr) * 0.01;
          std::memcpy(dst, &v, sizeof(v));
          return true;
        }
        case 'N': {
          uint32_t net;
          std::memcpy(&net, src, sizeof(net));
          const auto v = static_cast<int32_t>(ntohl(net));
          std::memcpy(dst, &v, sizeof(v));
          return true;
        }
        default:
          return false;
      }
    case 'C': {
      if (f.to != 'A') return false;
      const void* nul = std::memchr(src, '\0', w);
      const size_t len =
          nul == nullptr ? w : static_cast<size_t>(static_cast<const char*>(nul) - src);
      std::memcpy(dst, src, len);
      std::memset(dst + len, ' ', w - len);
      return true;
    }
    case 'L': {
      int32_t v;
      std::memcpy(&v, src, sizeof(v));
      if (f.to == 'A') {
        WriteDecimal(dst, w, v);
        return true;
      }
      if (f.to == 'B') {
        std::memcpy(dst, &v, sizeof(v));
        return true;
      }
      return false;
    }
    case 'N': {
      if (f.to != 'B') return false;
      int32_t v;
      std::memcpy(&v, src, sizeof(v));
      const uint32_t net = htonl(static_cast<uint32_t>(v));
      std::memcpy(dst, &net, sizeof(net));
      return true;
    }
    case 'S': {
      if (f.to != 'A') return false;
      int16_t v;
      std::memcpy(&v, src, sizeof(v));
      WriteDecimal(dst, w, v);
      return true;
    }
    case 'M': {
      if (f.to != 'A') return false;
      double v;
      std::memcpy(&v, src, sizeof(v));
      WriteMoney(dst, w, v);
      return true;
    }
    default:
      return false;
  }
}

// A pair that ConvertField accepts; checked before anything is written.
bool KnownPair(const FieldDesc& f) {
  return codec_detail::IsDecodePair(f) || codec_detail::IsEncodePair(f);
}

}  // namespace

int ConvertRecord(void* destination, const void* source, const FieldDesc* table) {
  if (destination == nullptr || source == nullptr || table == nullptr) return 0;
  auto* dst = static_cast<char*>(destination);
  const auto* src = static_cast<const char*>(source);
  size_t dst_offset = 0;
  size_t src_offset = 0;
  for (size_t i = 0; table[i].width != 0; ++i) {
    const FieldDesc& f = table[i];
    if (!KnownPair(f)) return 0;
    const int native_side = NativeSideOf(f);
    const size_t align = NativeAlign(NativeType(f));
    if (native_side > 0) dst_offset = AlignUp(dst_offset, align);
    if (native_side < 0) src_offset = AlignUp(src_offset, align);
    if (!ConvertField(f, dst + dst_offset, src + src_offset)) return 0;
    const size_t native_width = NativeWidth(f);
    dst_offset += native_side > 0 ? native_width : f.width;
    src_offset += native_side < 0 ? native_width : f.width;
  }
  return 1;
}

int DecodeRecord(const void* wire, size_t wire_len, void* native, size_t native_size,
                 const FieldDesc* table) {
  if (wire == nullptr || native == nullptr || table == nullptr) return 0;
  if (!IsDecodeTable(table)) return 0;
  if (wire_len < WireSize(table) || native_size < NativeSize(table)) return 0;
  return ConvertRecord(native, wire, table);
}

int EncodeRecord(const void* native, size_t native_size, void* wire, size_t wire_len,
                 const FieldDesc* table) {
  if (wire == nullptr || native == nullptr || table == nullptr) return 0;
  if (!IsEncodeTable(table)) return 0;
  if (native_size < NativeSize(table) || wire_len < WireSize(table)) return 0;
  return ConvertRecord(wire, native, table);
}

int64_t DigitsField(const char* field, size_t width) {
  int64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    if (field[i] < '0' || field[i] > '9') return -1;
    value = value * 10 + (field[i] - '0');
  }
  return value;
}

}  // namespace veld
