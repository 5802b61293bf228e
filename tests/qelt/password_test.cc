/*
 * Tests the password format shared with the openssl enc command (AES-256-CBC, PBKDF2 with 10000
 * SHA-256 iterations). Its layout is "Salted__", an 8-byte random salt, then the padded
 * ciphertext. Encrypt and Decrypt wrap the two QELT_ calls with room to spare. OpensslEnc runs the
 * command on files in a temporary root, so each direction is checked against the other tool.
 * Failed calls return -1 and leave the output buffer untouched.
 */
#include "qelt/password.h"

#include <gtest/gtest.h>

#include "qelt_test_util.h"

namespace veld::qelt {
namespace {

using testing::Pattern;
using testing::Quote;
using testing::RunShell;
using veld::testing::ReadFile;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

constexpr char kPin[] = "1234    ";  // trailing spaces are part of the password
const std::string kOpensslArgs = "-aes-256-cbc -pbkdf2 -iter 10000 -md sha256";

std::string Encrypt(std::string_view password, const std::string& plain) {
  // The 64 spare bytes cover the 16-byte header and up to 16 bytes of padding.
  std::string out(plain.size() + 64, '\0');
  uint32_t out_len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(QELT_PasswordEncrypt(password, plain.data(), static_cast<uint32_t>(plain.size()),
                                 out.data(), &out_len),
            1);
  // out_len comes back as the number of bytes written.
  out.resize(out_len);
  return out;
}

// The plain text, or "<fail>" when decryption does not return 1.
std::string Decrypt(std::string_view password, const std::string& sealed, uint32_t room = 4096) {
  std::string out(room, '\0');
  uint32_t out_len = room;
  if (QELT_PasswordDecrypt(password, sealed.data(), static_cast<uint32_t>(sealed.size()),
                           out.data(), &out_len) != 1) {
    return "<fail>";
  }
  out.resize(out_len);
  return out;
}

// `openssl enc` with the password format's options; "-d" in `extra` decrypts.
std::string OpensslEnc(const TempRoot& root, const std::string& extra, std::string_view password,
                       const std::string& in) {
  WriteFile(root.Sub("p.in"), in);
  int rc = RunShell("openssl enc " + extra + " " + kOpensslArgs + " -pass " +
                    Quote("pass:" + std::string(password)) + " -in " + Quote(root.Sub("p.in")) +
                    " -out " + Quote(root.Sub("p.out")));
  // A marker different from "<fail>", so a failing command is not mistaken for a refused
  // decryption.
  return rc == 0 ? ReadFile(root.Sub("p.out")) : "<openssl failed>";
}

TEST(PasswordCipherTest, PinFileDecryptsWithOpensslCommand) {
  TempRoot root;
  std::string sealed = Encrypt(kPin, "VELDBASE GATE!");
  // The 14 plain bytes pad to 16, plus the 16-byte header, giving 32.
  ASSERT_EQ(sealed.size(), 32u);
  EXPECT_EQ(sealed.substr(0, 8), "Salted__");
  EXPECT_EQ(OpensslEnc(root, "-d", kPin, sealed), "VELDBASE GATE!");
}

TEST(PasswordCipherTest, BothWaysWithOpensslForSeveralSizes) {
  TempRoot root;
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{1000}}) {
    std::string plain = Pattern(size, static_cast<unsigned>(size));
    std::string ours = Encrypt(kPin, plain);
    // Padding always adds 1 to 16 bytes: size 16 gives 16 + 2 * 16 = 48, and size 0 gives 32.
    EXPECT_EQ(ours.size(), 16 + (size / 16 + 1) * 16);
    EXPECT_EQ(OpensslEnc(root, "-d", kPin, ours), plain) << size;
    std::string theirs = OpensslEnc(root, "-e", kPin, plain);
    EXPECT_EQ(Decrypt(kPin, theirs), plain) << size;
  }
  // The password is taken byte for byte: without its trailing spaces it is another one.
  std::string theirs = OpensslEnc(root, "-e", kPin, "VELDBASE GATE!");
  // The result is either refused or garbage; only a match would be wrong.
  EXPECT_NE(Decrypt("1234", theirs), "VELDBASE GATE!");
}

TEST(PasswordCipherTest, SaltIsFreshForEveryCall) {
  // Bytes 8 to 15 are the salt, so two calls on the same input differ there.
  EXPECT_NE(Encrypt(kPin, "same").substr(8, 8), Encrypt(kPin, "same").substr(8, 8));
}

TEST(PasswordCipherTest, RefusesDamagedInput) {
  TempRoot root;
  // A fixed salt keeps this deterministic (the command writes no header with -S).
  std::string body = OpensslEnc(root, "-e -S 0102030405060708", kPin, "VELDBASE GATE!");
  // Rebuilds the header that the command leaves out, using the same salt that was passed to -S.
  std::string sealed = std::string("Salted__") + "\x01\x02\x03\x04\x05\x06\x07\x08" + body;
  ASSERT_EQ(Decrypt(kPin, sealed), "VELDBASE GATE!");

  std::string tampered = sealed;
  // Flipping the last byte breaks the padding of the final block.
  tampered.back() ^= 0x01;
  std::string no_magic = sealed;
  no_magic[0] = 's';
  struct Case {
    const char* what;
    std::string_view password;
    std::string in;
  };
  for (const Case& c :
       {Case{"wrong password", "4321    ", sealed}, Case{"tampered last block", kPin, tampered},
        Case{"missing magic", kPin, no_magic}, Case{"header only", kPin, sealed.substr(0, 16)},
        Case{"short", kPin, sealed.substr(0, 31)}, Case{"not whole blocks", kPin, sealed + "x"},
        Case{"empty", kPin, ""}}) {
    EXPECT_EQ(Decrypt(c.password, c.in), "<fail>") << c.what;
  }
}

TEST(PasswordCipherTest, TooSmallRoomFailsWithoutWriting) {
  std::string plain = Pattern(100);
  std::string out(200, 'x');
  // 100 bytes pad to 112, and with the 16-byte header they need 128, one more than given.
  uint32_t out_len = 127;  // needs 16 + 112
  EXPECT_EQ(QELT_PasswordEncrypt(kPin, plain.data(), 100, out.data(), &out_len), -1);
  EXPECT_EQ(out, std::string(200, 'x'));
  std::string sealed = Encrypt(kPin, plain);
  // 99 is one less than the 100 plain bytes.
  out_len = 99;
  EXPECT_EQ(QELT_PasswordDecrypt(kPin, sealed.data(), static_cast<uint32_t>(sealed.size()),
                                 out.data(), &out_len),
            -1);
  EXPECT_EQ(out, std::string(200, 'x'));
  // Room for exactly the plain bytes is enough, even though the ciphertext is longer.
  EXPECT_EQ(Decrypt(kPin, sealed, 100), plain);
}

}  // namespace
}  // namespace veld::qelt
