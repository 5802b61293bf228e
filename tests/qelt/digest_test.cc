/*
 * Checks that QELT_HASH with kAlgHash yields the first 16 bytes of SHA-256, compared against the
 * openssl command-line tool, and that HashHex and PasswordDigest give the matching hex text. It
 * also checks that bad arguments leave the output buffer untouched, and that QELT_GenRandData
 * fills exactly the requested bytes.
 */
#include "qelt/digest.h"

#include <gtest/gtest.h>

#include "qelt/constants.h"
#include "qelt/random.h"
#include "qelt_test_util.h"

namespace veld::qelt {
namespace {

using testing::Pattern;
using testing::Quote;
using testing::RunShell;
using testing::ToHex;
using veld::testing::ReadFile;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

// First 32 hex digits of `openssl dgst -sha256` over `data`.
std::string OpensslDigest32(const TempRoot& root, const std::string& data) {
  WriteFile(root.Sub("in.bin"), data);
  EXPECT_EQ(RunShell("openssl dgst -sha256 -r " + Quote(root.Sub("in.bin")) + " > " +
                     Quote(root.Sub("out.txt"))),
            0);
  // With -r the hex digest comes first on the line, so its first 32 characters are the first 16
  // bytes in hex.
  return ReadFile(root.Sub("out.txt")).substr(0, 32);
}

TEST(DigestTest, MatchesOpensslDgstSha256) {
  TempRoot root;
  for (const std::string& data :
       {std::string(), std::string("abc"), std::string("a\0b", 3), Pattern(100000)}) {
    unsigned char out[32];
    uint32_t out_len = sizeof(out);
    ASSERT_EQ(QELT_HASH(kAlgHash, data.data(), static_cast<uint32_t>(data.size()), out, &out_len),
              1);
    // Only 16 bytes come back, even though out has room for 32.
    EXPECT_EQ(out_len, 16u);
    std::string expected = OpensslDigest32(root, data);
    EXPECT_EQ(ToHex(testing::Str(out, out_len)), expected) << data.size() << " bytes";
    EXPECT_EQ(HashHex(data), expected);
  }
}

TEST(DigestTest, PasswordDigestPadsToEightWithSpaces) {
  TempRoot root;
  struct Case {
    std::string password;
    std::string hashed_bytes;
  };
  // A password shorter than 8 is padded with spaces to 8 before hashing, and a longer one is
  // hashed as it is. Trailing spaces count as characters, so "ab  " becomes "ab" plus six spaces.
  for (const Case& c :
       {Case{"1234", "1234    "}, Case{"", "        "}, Case{"abcdefgh", "abcdefgh"},
        Case{"abcdefghi", "abcdefghi"}, Case{"ab  ", "ab      "}}) {
    EXPECT_EQ(PasswordDigest(c.password), OpensslDigest32(root, c.hashed_bytes))
        << "'" << c.password << "'";
  }
}

TEST(DigestTest, RefusesUnknownAlgorithmAndShortRoomWithoutWriting) {
  unsigned char out[16];
  std::fill(std::begin(out), std::end(out), 0xAA);
  uint32_t out_len = 15;
  // Room of 15 bytes is too little for the 16-byte digest. Algorithm 2, and null data with a
  // nonzero length, are refused as well, and none of these calls writes to out.
  EXPECT_EQ(QELT_HASH(kAlgHash, "x", 1, out, &out_len), -1);
  out_len = 16;
  EXPECT_EQ(QELT_HASH(2, "x", 1, out, &out_len), -1);
  EXPECT_EQ(QELT_HASH(kAlgHash, nullptr, 1, out, &out_len), -1);
  for (unsigned char b : out) EXPECT_EQ(b, 0xAA);
}

TEST(RandomTest, FillsRequestedBytesAndDiffersBetweenCalls) {
  unsigned char a[9] = {}, b[9] = {};
  ASSERT_EQ(QELT_GenRandData(8, a), 1);
  ASSERT_EQ(QELT_GenRandData(8, b), 1);
  EXPECT_NE(testing::Str(a, 8), testing::Str(b, 8));
  EXPECT_EQ(a[8], 0);  // nothing past the requested length
  // A null output buffer is refused.
  EXPECT_EQ(QELT_GenRandData(8, nullptr), -1);
}

}  // namespace
}  // namespace veld::qelt
