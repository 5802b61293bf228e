// Record codec: converts one fixed-width wire record to or from a native record under the
// control of a field-descriptor table (one table per record and direction). Tables are
// constant data; the functions keep no state and are safe for concurrent use.
// Code that reads outside bytes uses the checked DecodeRecord/EncodeRecord entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace veld {

// One field of a table. A table ends with an entry of width 0 (kEndOfTable).
//   width: characters on the wire side (4 for the binary pairs)
//   from/to: field types of the source and the destination
// Wire types: 'A' characters (or raw bytes), 'B' 4 raw bytes of a native integer.
// Native types: 'A' width raw bytes, 'C' C string of width + 1 bytes, 'L' int32_t,
// 'N' int32_t (network order on the wire), 'M' double (money), 'S' int16_t.
struct FieldDesc {
  uint32_t width;
  uint8_t reserved1[4];
  char from;
  char to;
  uint8_t reserved2[2];
};
static_assert(sizeof(FieldDesc) == 12);

constexpr FieldDesc Field(uint32_t width, char from, char to) {
  return FieldDesc{width, {0, 0, 0, 0}, from, to, {0, 0}};
}
inline constexpr FieldDesc kEndOfTable = Field(0, 0, 0);

// Conversion pairs (from, to). Wire to native: A->A copy, A->C copy and terminate, A->L /
// A->S decimal text to integer, A->M decimal hundredths to double, A->N 4 bytes in network
// order to host int32_t. Native to wire: A->A copy, C->A copy and pad with spaces, L->A /
// S->A right-aligned zero-filled decimal, M->A amount in hundredths ("%016.0f"), L->B the 4
// bytes of the value unchanged, N->B the value written in network byte order.
// Every binary field of this system's tables is N->B outbound and A->N inbound, so a native
// record holds host-order integers in both directions.

namespace codec_detail {

constexpr bool IsNative(char t) { return t == 'C' || t == 'L' || t == 'N' || t == 'M' || t == 'S'; }

// Which side of the pair is the native record: 1 destination, -1 source, 0 neither side
// needs layout (A->A, whose native size equals its width either way).
constexpr int NativeSideOf(const FieldDesc& f) {
  if (IsNative(f.to)) return 1;
  if (IsNative(f.from)) return -1;
  return 0;
}

constexpr char NativeType(const FieldDesc& f) {
  const int side = NativeSideOf(f);
  return side > 0 ? f.to : side < 0 ? f.from : 'A';
}

constexpr size_t NativeAlign(char type) {
  switch (type) {
    case 'S':
      return 2;
    case 'L':
    case 'N':
      return 4;
    case 'M':
      return 8;
    default:
      return 1;
  }
}

constexpr size_t NativeWidth(const FieldDesc& f) {
  switch (NativeType(f)) {
    case 'C':
      return size_t{f.width} + 1;
    case 'S':
      return 2;
    case 'L':
    case 'N':
      return 4;
    case 'M':
      return 8;
    default:
      return f.width;
  }
}

constexpr size_t AlignUp(size_t offset, size_t align) {
  return (offset + align - 1) / align * align;
}

// Longest text-to-number field: the digits are copied into a 100-byte scratch text.
inline constexpr uint32_t kMaxNumberTextWidth = 99;

constexpr bool IsDecodePair(const FieldDesc& f) {
  if (f.from != 'A') return false;
  switch (f.to) {
    case 'A':
    case 'C':
      return true;
    case 'L':
    case 'M':
    case 'S':
      return f.width <= kMaxNumberTextWidth;
    case 'N':
      return f.width == 4;
    default:
      return false;
  }
}

constexpr bool IsEncodePair(const FieldDesc& f) {
  if (f.to == 'A')
    return f.from == 'A' || f.from == 'C' || f.from == 'L' || f.from == 'M' || f.from == 'S';
  if (f.to == 'B') return (f.from == 'L' || f.from == 'N') && f.width == 4;
  return false;
}

}  // namespace codec_detail

// Number of fields before the end entry.
constexpr size_t FieldCount(const FieldDesc* table) {
  size_t n = 0;
  while (table[n].width != 0) ++n;
  return n;
}

// Bytes of the wire record: the sum of the widths.
constexpr size_t WireSize(const FieldDesc* table) {
  size_t size = 0;
  for (size_t i = 0; table[i].width != 0; ++i) size += table[i].width;
  return size;
}

// Offset of field `index` in the native record (alignment counted from the record start),
// or, for index == FieldCount(table), the end of the last field.
constexpr size_t NativeOffset(const FieldDesc* table, size_t index) {
  size_t offset = 0;
  for (size_t i = 0; table[i].width != 0; ++i) {
    offset = codec_detail::AlignUp(offset,
                                   codec_detail::NativeAlign(codec_detail::NativeType(table[i])));
    if (i == index) return offset;
    offset += codec_detail::NativeWidth(table[i]);
  }
  return offset;
}

// Bytes of the native record as a naturally aligned structure: the end of the last field
// rounded up to the largest alignment (what sizeof reports for the matching struct).
constexpr size_t NativeSize(const FieldDesc* table) {
  size_t align = 1;
  for (size_t i = 0; table[i].width != 0; ++i) {
    const size_t a = codec_detail::NativeAlign(codec_detail::NativeType(table[i]));
    if (a > align) align = a;
  }
  return codec_detail::AlignUp(NativeOffset(table, FieldCount(table)), align);
}

// True when every field of the table converts wire to native (a decode table).
constexpr bool IsDecodeTable(const FieldDesc* table) {
  for (size_t i = 0; table[i].width != 0; ++i) {
    if (!codec_detail::IsDecodePair(table[i])) return false;
  }
  return true;
}

// True when every field of the table converts native to wire (an encode table).
constexpr bool IsEncodeTable(const FieldDesc* table) {
  for (size_t i = 0; table[i].width != 0; ++i) {
    if (!codec_detail::IsEncodePair(table[i])) return false;
  }
  return true;
}

// Compile-time check that a native struct follows its tables: every table is a valid
// decode or encode table, all tables have the same field widths, `offsets` are the offsetof
// of the struct's members in table order, and `struct_size` is sizeof the struct. Used in a
// static_assert next to every record, so a struct and its tables cannot drift apart.
constexpr bool LayoutMatches(std::initializer_list<const FieldDesc*> tables,
                             std::initializer_list<size_t> offsets, size_t struct_size) {
  const FieldDesc* first = *tables.begin();
  for (const FieldDesc* table : tables) {
    if (!IsDecodeTable(table) && !IsEncodeTable(table)) return false;
    if (FieldCount(table) != FieldCount(first)) return false;
    for (size_t i = 0; table[i].width != 0; ++i) {
      if (table[i].width != first[i].width) return false;
    }
    if (offsets.size() != FieldCount(table)) return false;
    size_t i = 0;
    for (size_t offset : offsets) {
      if (offset != NativeOffset(table, i)) return false;
      ++i;
    }
    if (struct_size != NativeSize(table)) return false;
  }
  return true;
}

// Converts one record from `source` to `destination` field by field under `table`.
// Returns 1 (also for an empty table); 0 for a null argument or a descriptor whose pair is
// not listed above (nothing after that field is converted).
// REQUIRES: both buffers hold at least the size the table gives their side (WireSize,
// NativeSize); the routine cannot check this. Code reading outside bytes uses DecodeRecord.
int ConvertRecord(void* destination, const void* source, const FieldDesc* table);

// Checked wire-to-native conversion. Returns 1 when `table` is a decode table, `wire_len`
// >= WireSize(table) and `native_size` >= NativeSize(table), after converting; otherwise 0
// and `native` is untouched. Reads only the first WireSize(table) bytes of `wire`.
int DecodeRecord(const void* wire, size_t wire_len, void* native, size_t native_size,
                 const FieldDesc* table);

// Checked native-to-wire conversion. Returns 1 when `table` is an encode table,
// `native_size` >= NativeSize(table) and `wire_len` >= WireSize(table), after writing
// exactly WireSize(table) bytes; otherwise 0 and `wire` is untouched.
int EncodeRecord(const void* native, size_t native_size, void* wire, size_t wire_len,
                 const FieldDesc* table);

// Typed forms: the native size is the size of the record struct.
template <class Record>
int DecodeRecord(const void* wire, size_t wire_len, const FieldDesc* table, Record* native) {
  static_assert(std::is_trivially_copyable_v<Record>);
  return DecodeRecord(wire, wire_len, native, sizeof(Record), table);
}
template <class Record>
int EncodeRecord(const Record& native, const FieldDesc* table, void* wire, size_t wire_len) {
  static_assert(std::is_trivially_copyable_v<Record>);
  return EncodeRecord(&native, sizeof(Record), wire, wire_len, table);
}

// DigitsField: the value of a `width`-character field of decimal digits only (such as a
// nine-digit DataSize); -1 when any character is not a digit. `width` at most 18.
int64_t DigitsField(const char* field, size_t width);

}  // namespace veld
