/*
 * Tests the two symmetric formats against openssl enc. The link format is two-key triple DES
 * (des-ede-cbc) with a zero IV. It is applied in 16384-byte plain chunks, each padded and
 * restarted at the zero IV. The table format is AES-128-CBC with ciphertext stealing, keyed by the
 * first 16 bytes of SHA-256 over a label followed by the PIN, so the output is as long as the
 * input. MakeLinkKey and MakeTableKey build KeyRecords whose word the calls check against the
 * operation. LinkCipher holds one key for reuse across calls.
 */
#include "qelt/symmetric.h"

#include <gtest/gtest.h>

#include <cstring>

#include "qelt/digest.h"
#include "qelt_test_util.h"

namespace veld::qelt {
namespace {

using testing::Pattern;
using testing::Quote;
using testing::RunShell;
using testing::Str;
using testing::ToHex;
using veld::testing::ReadFile;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

// Sixteen bytes, because des-ede takes two 8-byte DES keys.
constexpr uint8_t kSessionKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                     0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr char kPin[] = "1234    ";

// Runs `openssl enc <args>` over `in`; returns the output ("" and a test failure when the
// command fails).
std::string OpensslEnc(const TempRoot& root, const std::string& args, const std::string& in) {
  WriteFile(root.Sub("enc.in"), in);
  int rc = RunShell("openssl enc " + args + " -in " + Quote(root.Sub("enc.in")) + " -out " +
                    Quote(root.Sub("enc.out")));
  EXPECT_EQ(rc, 0) << args;
  return rc == 0 ? ReadFile(root.Sub("enc.out")) : "";
}

std::string LinkArgs() {
  // 32 hex digits for the 16-byte key, and the 8-byte zero IV that each link chunk starts from.
  return "-des-ede-cbc -K " + ToHex(Str(kSessionKey, 16)) + " -iv 0000000000000000";
}

// Encrypts or decrypts with room `room`; returns the output or "<fail>".
std::string Crypt(bool encrypt, uint32_t algorithm, const KeyRecord& key, const std::string& in,
                  uint32_t room) {
  std::string out(room, '\0');
  uint32_t out_len = room;
  // No IV is passed; a non-null one is refused below.
  int rc = encrypt ? QELT_Encrypt(algorithm, &key, nullptr, 0, in.data(),
                                  static_cast<uint32_t>(in.size()), out.data(), &out_len)
                   : QELT_Decrypt(algorithm, &key, nullptr, 0, in.data(),
                                  static_cast<uint32_t>(in.size()), out.data(), &out_len);
  if (rc != 1) return "<fail>";
  out.resize(out_len);
  return out;
}

TEST(LinkCipherTest, ChunksMatchOpensslDesEdeCbcBothWays) {
  TempRoot root;
  KeyRecord enc = MakeLinkKey(kLinkWordEncrypt, kSessionKey);
  KeyRecord dec = MakeLinkKey(kLinkWordDecrypt, kSessionKey);
  // The sizes sit around the 8-byte block and the 16384-byte chunk, so one call still equals one
  // openssl run.
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{16383}, size_t{16384}}) {
    std::string plain = Pattern(size, static_cast<unsigned>(size));
    std::string ours = Crypt(true, kAlgLinkCipher, enc, plain, kLinkCipherChunk);
    EXPECT_EQ(ours, OpensslEnc(root, LinkArgs(), plain)) << size;
    EXPECT_EQ(ours.size(), (size / 8 + 1) * 8) << size;  // always 1 to 8 bytes of padding
    std::string theirs_plain = OpensslEnc(root, "-d " + LinkArgs(), ours);
    EXPECT_EQ(theirs_plain, plain) << size;
    // kLinkPlainChunk is room enough for one chunk's plain bytes.
    EXPECT_EQ(Crypt(false, kAlgLinkCipher, dec, ours, kLinkPlainChunk), plain) << size;
  }
}

TEST(LinkCipherTest, LongInputIsEncryptedChunkByChunkWithFreshIv) {
  TempRoot root;
  KeyRecord enc = MakeLinkKey(kLinkWordEncrypt, kSessionKey);
  KeyRecord dec = MakeLinkKey(kLinkWordDecrypt, kSessionKey);
  // The 32773 bytes split into 16384, 16384 and 5, each run separately through openssl, so
  // expected is 16392 + 16392 + 8 = 32792 bytes.
  std::string plain = Pattern(2 * 16384 + 5);
  std::string expected = OpensslEnc(root, LinkArgs(), plain.substr(0, 16384)) +
                         OpensslEnc(root, LinkArgs(), plain.substr(16384, 16384)) +
                         OpensslEnc(root, LinkArgs(), plain.substr(32768));
  std::string ours = Crypt(true, kAlgLinkCipher, enc, plain, 3 * kLinkCipherChunk);
  EXPECT_EQ(ours, expected);
  // Room for exactly the plain bytes is enough for a multi-chunk input.
  EXPECT_EQ(Crypt(false, kAlgLinkCipher, dec, ours, static_cast<uint32_t>(plain.size())), plain);
}

TEST(LinkCipherTest, DecryptRefusesBadLengthPaddingAndMode) {
  KeyRecord enc = MakeLinkKey(kLinkWordEncrypt, kSessionKey);
  KeyRecord dec = MakeLinkKey(kLinkWordDecrypt, kSessionKey);
  std::string good = Crypt(true, kAlgLinkCipher, enc, "hello", 64);
  ASSERT_EQ(good.size(), 8u);
  // With the zero IV, the first 8-byte block of "12345678" decrypts to that text, whose last byte
  // is no padding value.
  std::string bad_pad = Crypt(true, kAlgLinkCipher, enc, "12345678", 64).substr(0, 8);
  struct Case {
    const char* what;
    const KeyRecord& key;
    std::string in;
  };
  // 7 and 12 are not multiples of the 8-byte block, and an empty input has no block at all.
  for (const Case& c : {Case{"empty", dec, ""}, Case{"7 bytes", dec, good.substr(0, 7)},
                        Case{"12 bytes", dec, good + good.substr(0, 4)},
                        Case{"padding block only of 8 plain", dec, bad_pad},
                        Case{"encrypt word on decrypt", enc, good}}) {
    EXPECT_EQ(Crypt(false, kAlgLinkCipher, c.key, c.in, 64), "<fail>") << c.what;
  }
  // Encryption likewise refuses the decrypt word.
  EXPECT_EQ(Crypt(true, kAlgLinkCipher, dec, "hello", 64), "<fail>") << "decrypt word";
  KeyRecord short_key = enc;
  // A key length of 8 is refused.
  short_key.key_len = 8;
  EXPECT_EQ(Crypt(true, kAlgLinkCipher, short_key, "hello", 64), "<fail>");
}

TEST(LinkCipherTest, TooSmallRoomFailsWithoutWriting) {
  KeyRecord enc = MakeLinkKey(kLinkWordEncrypt, kSessionKey);
  KeyRecord dec = MakeLinkKey(kLinkWordDecrypt, kSessionKey);
  std::string plain = Pattern(16384);
  std::string out(kLinkCipherChunk, 'x');
  // 16384 plain bytes need 16392 with padding, so this room is one byte short.
  uint32_t out_len = kLinkCipherChunk - 1;
  EXPECT_EQ(
      QELT_Encrypt(kAlgLinkCipher, &enc, nullptr, 0, plain.data(), 16384, out.data(), &out_len),
      -1);
  EXPECT_EQ(out, std::string(kLinkCipherChunk, 'x'));
  std::string cipher = Crypt(true, kAlgLinkCipher, enc, plain, kLinkCipherChunk);
  // Decryption needs room for the 16384 plain bytes; one byte short fails and writes nothing.
  out_len = 16383;
  EXPECT_EQ(QELT_Decrypt(kAlgLinkCipher, &dec, nullptr, 0, cipher.data(),
                         static_cast<uint32_t>(cipher.size()), out.data(), &out_len),
            -1);
  EXPECT_EQ(out, std::string(kLinkCipherChunk, 'x'));
  // An initial vector is not part of the format.
  out_len = kLinkCipherChunk;
  // An IV passed in is refused, even for a valid 8-byte input.
  EXPECT_EQ(
      QELT_Encrypt(kAlgLinkCipher, &enc, kSessionKey, 8, plain.data(), 8, out.data(), &out_len),
      -1);
}

// One keyed LinkCipher used for frame after frame (as a session does) must give the bytes
// of a fresh QELT_Encrypt every time: each chunk restarts at the zero IV, also after a
// failed decryption left a context mid-way, and a new key takes effect.
TEST(LinkCipherTest, OneKeyedCipherReusedGivesTheBytesOfFreshCalls) {
  KeyRecord enc = MakeLinkKey(kLinkWordEncrypt, kSessionKey);
  // Unkeyed until SetKey, so the first encrypt below is refused.
  LinkCipher cipher;
  std::string out(4 * kLinkCipherChunk, '\0');
  auto encrypt = [&](const std::string& plain) {
    uint32_t len = static_cast<uint32_t>(out.size());
    if (cipher.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()),
                       static_cast<uint32_t>(plain.size()), reinterpret_cast<uint8_t*>(out.data()),
                       &len) != 1) {
      return std::string("<fail>");
    }
    return out.substr(0, len);
  };
  auto decrypt = [&](const std::string& in, uint32_t room) {
    uint32_t len = room;
    if (cipher.Decrypt(reinterpret_cast<const uint8_t*>(in.data()),
                       static_cast<uint32_t>(in.size()), reinterpret_cast<uint8_t*>(out.data()),
                       &len) != 1) {
      return std::string("<fail>");
    }
    return out.substr(0, len);
  };
  EXPECT_EQ(encrypt("x"), "<fail>");  // not keyed yet
  ASSERT_TRUE(cipher.SetKey(kSessionKey));
  const std::string bad_pad = Crypt(true, kAlgLinkCipher, enc, "12345678", 64).substr(0, 8);
  // Two rounds, so state left by the first round, including its failed decrypt, must not change
  // the second.
  for (int round = 0; round < 2; ++round) {
    // 16385 and 3 * 16384 + 9 span two and four chunks.
    for (size_t size :
         {size_t{0}, size_t{5}, size_t{16384}, size_t{16385}, size_t{3 * 16384 + 9}}) {
      const std::string plain = Pattern(size, static_cast<unsigned>(size + round));
      // The reference comes from a fresh call with the same key.
      const std::string fresh = Crypt(true, kAlgLinkCipher, enc, plain, 4 * kLinkCipherChunk);
      const std::string ours = encrypt(plain);
      EXPECT_EQ(ours, fresh) << size << " round " << round;
      // Straight into room for the whole input, and through the scratch area with just
      // room for the plain bytes.
      EXPECT_EQ(decrypt(ours, static_cast<uint32_t>(ours.size())), plain) << size;
      EXPECT_EQ(decrypt(ours, static_cast<uint32_t>(plain.size())), plain) << size;
      // Fails between the checks, leaving the context mid-way before the next size.
      EXPECT_EQ(decrypt(bad_pad, 64), "<fail>");
    }
  }
  // Another key: the bytes of that key, not of the first.
  uint8_t other[16];
  memcpy(other, kSessionKey, sizeof other);
  // One flipped bit is enough to make a different key.
  other[0] ^= 0x80;
  ASSERT_TRUE(cipher.SetKey(other));
  EXPECT_EQ(encrypt("hello"),
            Crypt(true, kAlgLinkCipher, MakeLinkKey(kLinkWordEncrypt, other), "hello", 64));
  // Shows that the first key is no longer in use.
  EXPECT_NE(encrypt("hello"), Crypt(true, kAlgLinkCipher, enc, "hello", 64));
}

// Computes the expected table key with the command: SHA-256 over the label followed by the 8-byte
// PIN.
std::string TableKeyHex(const TempRoot& root) {
  WriteFile(root.Sub("label.bin"), std::string("VELDGATE-TABLE-KEY/v1") + kPin);
  EXPECT_EQ(RunShell("openssl dgst -sha256 -r " + Quote(root.Sub("label.bin")) + " > " +
                     Quote(root.Sub("label.txt"))),
            0);
  // -r prints the hex digest first; its first 32 hex digits are the first 16 bytes, an AES-128
  // key.
  return ReadFile(root.Sub("label.txt")).substr(0, 32);
}

TEST(TableCipherTest, MatchesOpensslAes128CbcCtsBothWays) {
  TempRoot root;
  std::string args =
      "-aes-128-cbc-cts -K " + TableKeyHex(root) + " -iv 00000000000000000000000000000000";
  KeyRecord key = MakeTableKey(kPin);
  // 16 is the smallest size accepted; 17, 31, 33 and 250 end in a partial block, which ciphertext
  // stealing handles without padding.
  for (size_t size : {size_t{16}, size_t{17}, size_t{31}, size_t{32}, size_t{33}, size_t{250}}) {
    std::string plain = Pattern(size, static_cast<unsigned>(size));
    // Room of exactly the input size is enough, since the output is as long as the input.
    std::string ours = Crypt(true, kAlgTableCipher, key, plain, static_cast<uint32_t>(size));
    EXPECT_EQ(ours.size(), size);
    EXPECT_EQ(ours, OpensslEnc(root, args, plain)) << size;
    EXPECT_EQ(OpensslEnc(root, "-d " + args, ours), plain) << size;
    EXPECT_EQ(Crypt(false, kAlgTableCipher, key, ours, static_cast<uint32_t>(size)), plain);
  }
}

TEST(TableCipherTest, KeyDependsOnEveryPinByteIncludingPadding) {
  std::string plain = Pattern(40);
  std::string a = Crypt(true, kAlgTableCipher, MakeTableKey("1234    "), plain, 40);
  // The same 8 bytes except that the last space is a NUL; the string_view keeps it, so the NUL is
  // hashed rather than taken as the end.
  std::string b =
      Crypt(true, kAlgTableCipher, MakeTableKey(std::string_view("1234   \0", 8)), plain, 40);
  ASSERT_NE(a, "<fail>");
  EXPECT_NE(a, b);
}

TEST(TableCipherTest, RefusesShortRecordsWrongKeysAndShortRoom) {
  KeyRecord key = MakeTableKey(kPin);
  // 15 bytes is less than one AES block, in either direction.
  EXPECT_EQ(Crypt(true, kAlgTableCipher, key, Pattern(15), 64), "<fail>");
  EXPECT_EQ(Crypt(false, kAlgTableCipher, key, Pattern(15), 64), "<fail>");
  // A 4-byte PIN gives a record that cannot encrypt.
  EXPECT_EQ(Crypt(true, kAlgTableCipher, MakeTableKey("1234"), Pattern(16), 64), "<fail>");
  KeyRecord wrong_word = key;
  // A table key carrying a link word is refused.
  wrong_word.word = kLinkWordEncrypt;
  EXPECT_EQ(Crypt(true, kAlgTableCipher, wrong_word, Pattern(16), 64), "<fail>");
  // The room is one byte short for 20 bytes.
  EXPECT_EQ(Crypt(true, kAlgTableCipher, key, Pattern(20), 19), "<fail>");
  // An algorithm value the calls do not accept.
  EXPECT_EQ(Crypt(true, 0x8000, key, Pattern(20), 64), "<fail>");
}

}  // namespace
}  // namespace veld::qelt
