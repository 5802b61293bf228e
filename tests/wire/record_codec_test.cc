// Record codec: every conversion pair, native alignment, the bounds of number fields and the
// checked entry points.
#include "wire/record_codec.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace veld {
namespace {

// Converts `native` with a one-field encode table into a field of `width` characters
// inside a guarded buffer, and checks that nothing beyond the field was written.
template <class Native>
std::string EncodeOne(const Native& native, uint32_t width, char from, char to) {
  // A one-field table converting `from` to `to`, closed by kEndOfTable; eight '#' guard bytes
  // follow the field so any overrun shows in the check below.
  const FieldDesc table[] = {Field(width, from, to), kEndOfTable};
  std::string out(width + 8, '#');
  EXPECT_EQ(ConvertRecord(out.data(), &native, table), 1);
  EXPECT_EQ(out.substr(width), std::string(8, '#')) << "wrote past the field";
  return out.substr(0, width);
}

TEST(RecordCodecTest, TextFieldsPadWithSpacesAndKeepThemOnTheWayBack) {
  struct {
    char text[6];
  } native = {"AB"};
  // Encoding 'C' to 'A' pads a short string with spaces to the width: "AB" in width 5 gives "AB
  // ".
  EXPECT_EQ(EncodeOne(native, 5, 'C', 'A'), "AB   ");

  std::memcpy(native.text, "ABCDE", 6);  // fills the width: copied without padding
  EXPECT_EQ(EncodeOne(native, 5, 'C', 'A'), "ABCDE");

  const FieldDesc in[] = {Field(5, 'A', 'C'), kEndOfTable};
  char back[6];
  // Filling with 'x' means the STREQ below passes only if decoding wrote a terminator after the
  // five characters.
  std::memset(back, 'x', sizeof(back));
  EXPECT_EQ(ConvertRecord(back, "AB   ", in), 1);
  EXPECT_STREQ(back, "AB   ");  // trailing spaces are not trimmed
}

TEST(RecordCodecTest, CWidthOneIsATerminatedStringInBothDirections) {
  // A width-1 text takes two native bytes either way, so the same struct serves the decode
  // and the encode table and the field after it stays where the struct has it.
  struct Native {
    char flag[2];
    char next[3];
  };
  static constexpr FieldDesc in[] = {Field(1, 'A', 'C'), Field(2, 'A', 'C'), kEndOfTable};
  static constexpr FieldDesc out[] = {Field(1, 'C', 'A'), Field(2, 'C', 'A'), kEndOfTable};
  // Ties both tables to Native's member offsets and size at compile time, so a table edit that
  // shifts a field stops the build.
  static_assert(
      LayoutMatches({in, out}, {offsetof(Native, flag), offsetof(Native, next)}, sizeof(Native)));
  Native native;
  // Decoding "XYZ" puts "X" and a terminator in flag, then "YZ" and a terminator in next.
  ASSERT_EQ(ConvertRecord(&native, "XYZ", in), 1);
  EXPECT_STREQ(native.flag, "X");
  EXPECT_STREQ(native.next, "YZ");
  char wire[3];
  ASSERT_EQ(ConvertRecord(wire, &native, out), 1);
  EXPECT_EQ(std::string(wire, 3), "XYZ");
  // An empty flag encodes as a single space, the same padding wider text fields get.
  native.flag[0] = '\0';
  ASSERT_EQ(ConvertRecord(wire, &native, out), 1);
  EXPECT_EQ(std::string(wire, 3), " YZ");
}

TEST(RecordCodecTest, NativeNumbersAlignFromRecordStartAfterOddWidths) {
  struct Native {
    char a[4];  // C width 3
    int16_t s;
    char b;  // A width 1
    int32_t l;
    char c;
    double m;
    char d[2];  // A width 2
    int32_t n;
  };
  // Wire widths add to 35 (3+3+1+5+1+16+2+4); natively the 3-character text takes four bytes with
  // its terminator and each number is aligned from the record start, for 32 bytes.
  static constexpr FieldDesc in[] = {Field(3, 'A', 'C'), Field(3, 'A', 'S'), Field(1, 'A', 'A'),
                                     Field(5, 'A', 'L'), Field(1, 'A', 'A'), Field(16, 'A', 'M'),
                                     Field(2, 'A', 'A'), Field(4, 'A', 'N'), kEndOfTable};
  static constexpr FieldDesc out[] = {Field(3, 'C', 'A'), Field(3, 'S', 'A'), Field(1, 'A', 'A'),
                                      Field(5, 'L', 'A'), Field(1, 'A', 'A'), Field(16, 'M', 'A'),
                                      Field(2, 'A', 'A'), Field(4, 'N', 'B'), kEndOfTable};
  static_assert(LayoutMatches(
      {in, out},
      {offsetof(Native, a), offsetof(Native, s), offsetof(Native, b), offsetof(Native, l),
       offsetof(Native, c), offsetof(Native, m), offsetof(Native, d), offsetof(Native, n)},
      sizeof(Native)));
  // The short lands at 4 after the 4-byte text; the long at 8, past the short at 4 and the char at
  // 6; the double at 16 after the char at 12; the last binary at 28 after two bytes at 24.
  static_assert(NativeOffset(in, 1) == 4 && NativeOffset(in, 3) == 8 && NativeOffset(in, 5) == 16 &&
                NativeOffset(in, 7) == 28);
  static_assert(WireSize(in) == 35 && NativeSize(in) == 32);

  // "-07" decodes to -7, "00123" to 123, sixteen money digits in hundredths to 1234.5, and the
  // last four bytes in network order to 0x10002.
  const std::string wire = std::string("abc") + "-07" + "x" + "00123" + "y" + "0000000000123450" +
                           "zz" + std::string("\x00\x01\x00\x02", 4);
  Native native{};
  ASSERT_EQ(ConvertRecord(&native, wire.data(), in), 1);
  EXPECT_STREQ(native.a, "abc");
  EXPECT_EQ(native.s, -7);
  EXPECT_EQ(native.b, 'x');
  EXPECT_EQ(native.l, 123);
  EXPECT_EQ(native.c, 'y');
  EXPECT_DOUBLE_EQ(native.m, 1234.5);
  EXPECT_EQ(std::string(native.d, 2), "zz");
  EXPECT_EQ(native.n, 0x10002);

  std::string back(WireSize(out), '\0');
  ASSERT_EQ(ConvertRecord(back.data(), &native, out), 1);
  // The short comes back as "0-7", not "-07": numbers are zero-filled on the left with the sign
  // after the fill, so signed text does not round-trip byte for byte.
  EXPECT_EQ(back, std::string("abc") + "0-7" + "x" + "00123" + "y" + "0000000000123450" + "zz" +
                      std::string("\x00\x01\x00\x02", 4));
}

TEST(RecordCodecTest, NumbersToText) {
  struct Case {
    int32_t value;
    uint32_t width;
    const char* expected;
  } cases[] = {
      {7, 4, "0007"},      {-42, 6, "000-42"}, {0, 1, "0"},
      {12345, 5, "12345"}, {12345, 3, "345"},  // does not fit: the low-order characters, never past
                                               // the field
  };
  // Values zero-fill to the width with the sign after the zeros, as -42 in six gives "000-42"; a
  // value too wide keeps its low-order characters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EncodeOne(c.value, c.width, 'L', 'A'), c.expected);
    // Every case here fits an int16, so each also runs through the 'S' conversion with the same
    // expected text.
    if (c.value >= INT16_MIN && c.value <= INT16_MAX) {
      const auto s = static_cast<int16_t>(c.value);
      EXPECT_EQ(EncodeOne(s, c.width, 'S', 'A'), c.expected);
    }
  }
}

TEST(RecordCodecTest, MoneyIsHundredthsInSixteenDigits) {
  // 1234.5 becomes 123450 hundredths, left-filled with zeros to sixteen digits.
  EXPECT_EQ(EncodeOne(1234.5, 16, 'M', 'A'), "0000000000123450");
  EXPECT_EQ(EncodeOne(0.004, 16, 'M', 'A'), "0000000000000000");  // rounded to hundredths
  EXPECT_EQ(EncodeOne(1234.5, 4, 'M', 'A'), "0000");              // the leading characters
  EXPECT_EQ(EncodeOne(1234.5, 20, 'M', 'A'), "00000000000000123450");
  // Far too large for the field: cut to the width, nothing written beyond it.
  EXPECT_EQ(EncodeOne(1e300, 16, 'M', 'A').size(), 16u);

  const FieldDesc in[] = {Field(16, 'A', 'M'), kEndOfTable};
  double value = 0;
  ASSERT_EQ(ConvertRecord(&value, "0000000000123450", in), 1);
  EXPECT_DOUBLE_EQ(value, 1234.5);
}

TEST(RecordCodecTest, TextToNumberReadsOnlyTheFieldAndClamps) {
  struct Case {
    const char* wire;  // the field followed by digits that must not be read
    uint32_t width;
    int32_t as_long;
    int16_t as_short;
  } cases[] = {
      {"  12"
       "99",
       4, 12, 12},
      {"12ab"
       "99",
       4, 12, 12},
      {"-0042"
       "9",
       5, -42, -42},
      {"    "
       "77",
       4, 0, 0},
      {"99999999999"
       "9",
       11, INT32_MAX, INT16_MAX},
      {"-99999999999"
       "9",
       12, INT32_MIN, INT16_MIN},
  };
  // Leading spaces are skipped, reading stops at a non-digit or at the width, a blank field is 0,
  // and values past the type's range clamp to its limits; reading the trailing digits would change
  // every result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const FieldDesc as_long[] = {Field(c.width, 'A', 'L'), kEndOfTable};
    const FieldDesc as_short[] = {Field(c.width, 'A', 'S'), kEndOfTable};
    // Starting at -1 makes a call that writes nothing fail, since no case expects -1.
    int32_t l = -1;
    int16_t s = -1;
    ASSERT_EQ(ConvertRecord(&l, c.wire, as_long), 1);
    ASSERT_EQ(ConvertRecord(&s, c.wire, as_short), 1);
    EXPECT_EQ(l, c.as_long);
    EXPECT_EQ(s, c.as_short);
  }
}

TEST(RecordCodecTest, BinaryFieldsUseNetworkOrderOnTheWire) {
  const char wire128[4] = {0, 0, 0, static_cast<char>(0x80)};
  const FieldDesc in[] = {Field(4, 'A', 'N'), kEndOfTable};
  int32_t value = 0;
  ASSERT_EQ(ConvertRecord(&value, wire128, in), 1);
  EXPECT_EQ(value, 128);

  // N->B converts a host value; L->B copies the bytes as they are, so its caller converts.
  EXPECT_EQ(EncodeOne(int32_t{128}, 4, 'N', 'B'), std::string(wire128, 4));
  const auto net = static_cast<int32_t>(htonl(128));
  EXPECT_EQ(EncodeOne(net, 4, 'L', 'B'), std::string(wire128, 4));
  // -2 comes out as its two's-complement bytes in big-endian order.
  EXPECT_EQ(EncodeOne(int32_t{-2}, 4, 'N', 'B'), "\xff\xff\xff\xfe");
}

TEST(RecordCodecTest, EmptyTableConvertsNothingAndSucceeds) {
  char dst[4] = {'q', 'q', 'q', 'q'};
  // The table holds only the end marker: the call succeeds and leaves all four bytes of dst
  // untouched.
  EXPECT_EQ(ConvertRecord(dst, "abcd", &kEndOfTable), 1);
  EXPECT_EQ(std::string(dst, 4), "qqqq");
  static_assert(WireSize(&kEndOfTable) == 0 && NativeSize(&kEndOfTable) == 0);
}

TEST(RecordCodecTest, RefusesNullArgumentsAndUnknownPairs) {
  const FieldDesc good[] = {Field(2, 'A', 'C'), kEndOfTable};
  char dst[8] = {};
  EXPECT_EQ(ConvertRecord(nullptr, "ab", good), 0);
  EXPECT_EQ(ConvertRecord(dst, nullptr, good), 0);
  EXPECT_EQ(ConvertRecord(dst, "ab", nullptr), 0);

  // Each table names something the codec refuses: 'C' to 'C', a 2-byte binary field, a width past
  // the scratch text and the unknown code 'X'.
  const FieldDesc bad[][2] = {
      {Field(2, 'C', 'C'), kEndOfTable},
      {Field(2, 'A', 'N'), kEndOfTable},    // binary fields are 4 bytes
      {Field(100, 'A', 'L'), kEndOfTable},  // longer than the scratch text
      {Field(2, 'X', 'A'), kEndOfTable},
  };
  for (const auto& table : bad) {
    EXPECT_EQ(ConvertRecord(dst, "abcdefg", table), 0);
    // Neither table check accepts them either.
    EXPECT_FALSE(IsDecodeTable(table) || IsEncodeTable(table));
  }
}

// Five bytes hold the 4-character code and its terminator, so size falls at offset 8 after
// alignment.
struct Pair {
  char code[5];
  int32_t size;
};
constexpr FieldDesc kPairIn[] = {Field(4, 'A', 'C'), Field(4, 'A', 'N'), kEndOfTable};
constexpr FieldDesc kPairOut[] = {Field(4, 'C', 'A'), Field(4, 'N', 'B'), kEndOfTable};
static_assert(LayoutMatches({kPairIn, kPairOut}, {offsetof(Pair, code), offsetof(Pair, size)},
                            sizeof(Pair)));

TEST(RecordCodecTest, CheckedEntryPointsRefuseShortBuffersAndWrongDirection) {
  const std::string wire = std::string("ABCD") + std::string("\x00\x00\x01\x00", 4);
  Pair pair{};
  std::strcpy(pair.code, "keep");
  // The wire is one byte short of the 8 the table needs.
  EXPECT_EQ(DecodeRecord(wire.data(), wire.size() - 1, kPairIn, &pair), 0);
  EXPECT_STREQ(pair.code, "keep");  // untouched on refusal
  // An encode table passed where a decode table is needed is refused.
  EXPECT_EQ(DecodeRecord(wire.data(), wire.size(), kPairOut, &pair), 0);
  // This overload also takes the native size, here one byte under sizeof(Pair).
  EXPECT_EQ(DecodeRecord(wire.data(), wire.size(), &pair, sizeof(pair) - 1, kPairIn), 0);
  EXPECT_EQ(DecodeRecord(nullptr, wire.size(), kPairIn, &pair), 0);

  ASSERT_EQ(DecodeRecord(wire.data(), wire.size(), kPairIn, &pair), 1);
  EXPECT_STREQ(pair.code, "ABCD");
  // Bytes 00 00 01 00 in network order are 256.
  EXPECT_EQ(pair.size, 256);

  std::string out(8, '#');
  // An output of 7 bytes is one short, and the guard string shows nothing was written.
  EXPECT_EQ(EncodeRecord(pair, kPairOut, out.data(), 7), 0);
  EXPECT_EQ(out, std::string(8, '#'));
  EXPECT_EQ(EncodeRecord(pair, kPairIn, out.data(), out.size()), 0);
  ASSERT_EQ(EncodeRecord(pair, kPairOut, out.data(), out.size()), 1);
  EXPECT_EQ(out, wire);
}

}  // namespace
}  // namespace veld
