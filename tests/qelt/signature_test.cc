/*
 * Tests RSA-1024 SHA-256 signatures against the openssl command in both directions. SetUpTestSuite
 * makes, once for the suite, one key, its public PEM, its PKCS#8 DER and a self-signed DER
 * certificate. SetUp then loads, for every test, the private key through an engine as data and the
 * public key through QELT_GetCertInfo. QELT_Sign and QELT_Verify return 1 or -1, and Verify
 * reports the check itself through its flag. So a bad signature gives result 1 with flag 0, while
 * a malformed call gives -1. The file variants must give the same bytes as the in-memory calls.
 */
#include "qelt/signature.h"

#include <gtest/gtest.h>

#include <memory>

#include "qelt/cert_info.h"
#include "qelt/engine.h"
#include "qelt_test_util.h"

namespace veld::qelt {
namespace {

using testing::Pattern;
using testing::Quote;
using testing::RunShell;
using testing::Str;
using veld::testing::ReadFile;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

// One RSA-1024 key made by the openssl command, loaded the way the gateway loads it:
// DER PKCS#8 bytes through the engine, the public key through the certificate.
class SignatureTest : public ::testing::Test {
 protected:
  // The static root outlives each test, so the key and certificate are made once and shared.
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempRoot>();
    std::string key = Quote(Sub("key.pem"));
    ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key +
                       " 2>/dev/null"),
              0);
    ASSERT_EQ(RunShell("openssl pkey -in " + key + " -pubout -out " + Quote(Sub("pub.pem"))), 0);
    ASSERT_EQ(RunShell("openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out " +
                       Quote(Sub("key.der"))),
              0);
    // The certificate only carries the public key that QELT_GetCertInfo reads in SetUp.
    ASSERT_EQ(RunShell("openssl req -x509 -new -key " + key + " -subj /CN=KESTRA01 -days 2 " +
                       "-outform DER -out " + Quote(Sub("cert.der"))),
              0);
  }
  static void TearDownTestSuite() { root_.reset(); }
  static std::string Sub(const std::string& name) { return root_->Sub(name); }

  void SetUp() override {
    // Rewritten before each test; an init without a device entry fails.
    WriteFile(Sub("tolm.conf"), "[Default]\ndevice=soft\n");
    std::unique_ptr<Engine> engine;
    ASSERT_EQ(QELT_E_Init_Engine(&engine, Sub("tolm.conf"), "", 1), 1);
    std::string der = ReadFile(Sub("key.der"));
    ASSERT_EQ(QELT_E_Get_PriKey(kKeyAsData, engine.get(), 1, der.data(),
                                static_cast<uint32_t>(der.size()), &key_),
              1);
    ASSERT_EQ(QELT_GetCertInfo(Sub("cert.der"), 0, &info_), 1);
  }

  std::string Sign(const std::string& data) {
    // Gives more room than the 128 bytes a 1024-bit key signs to.
    unsigned char sig[200];
    uint32_t sig_len = sizeof(sig);
    EXPECT_EQ(QELT_Sign(kAlgSign, key_.get(), data.data(), static_cast<uint32_t>(data.size()), sig,
                        &sig_len),
              1);
    return Str(sig, sig_len);
  }

  // {result, verified flag}
  std::pair<int, int> Verify(const std::string& data, const std::string& sig) {
    // -7 is never a valid flag, so the tests can see that the call wrote it.
    int flag = -7;
    int rc = QELT_Verify(kAlgVerify, info_.public_key.get(), data.data(),
                         static_cast<uint32_t>(data.size()), sig.data(),
                         static_cast<uint32_t>(sig.size()), &flag);
    return {rc, flag};
  }

  int OpensslVerify(const std::string& data_path, const std::string& sig) {
    WriteFile(Sub("check.sig"), sig);
    // Exit status 0 means openssl accepted the signature.
    return RunShell("openssl dgst -sha256 -verify " + Quote(Sub("pub.pem")) + " -signature " +
                    Quote(Sub("check.sig")) + " " + Quote(data_path) + " >/dev/null");
  }

  std::string OpensslSign(const std::string& data_path) {
    EXPECT_EQ(RunShell("openssl dgst -sha256 -sign " + Quote(Sub("key.pem")) + " -out " +
                       Quote(Sub("theirs.sig")) + " " + Quote(data_path)),
              0);
    return ReadFile(Sub("theirs.sig"));
  }

  static inline std::unique_ptr<TempRoot> root_;
  EvpPkeyPtr key_;
  CertInfo info_;
};

TEST_F(SignatureTest, OursVerifiedByOpensslAndTheirsByUs) {
  // Empty, short and multi-block inputs all go through both directions.
  for (const std::string& data : {std::string(), std::string("40 business frame"), Pattern(5000)}) {
    WriteFile(Sub("data.bin"), data);
    std::string ours = Sign(data);
    // A 1024-bit modulus gives 128-byte signatures for any input length, including empty.
    ASSERT_EQ(ours.size(), 128u);
    EXPECT_EQ(OpensslVerify(Sub("data.bin"), ours), 0) << data.size();
    std::string theirs = OpensslSign(Sub("data.bin"));
    EXPECT_EQ(Verify(data, theirs), std::make_pair(1, 1)) << data.size();
  }
}

TEST_F(SignatureTest, TamperedDataOrSignatureIsReportedAsBad) {
  std::string data = Pattern(300);
  std::string sig = Sign(data);
  std::string bad_data = data;
  bad_data[150] ^= 0x40;
  std::string bad_sig = sig;
  bad_sig[5] ^= 0x01;
  // Tampering is reported as flag 0 with result 1, not as an error.
  EXPECT_EQ(Verify(bad_data, sig), std::make_pair(1, 0));
  EXPECT_EQ(Verify(data, bad_sig), std::make_pair(1, 0));
  EXPECT_EQ(Verify(data, std::string(128, '\xff')), std::make_pair(1, 0));
}

TEST_F(SignatureTest, SignatureOfAnyOtherLengthFails) {
  std::string data = "abc";
  std::string sig = Sign(data);
  for (const std::string& other : {sig.substr(0, 127), sig + '\0', sig + sig, std::string()}) {
    // Any length other than 128 makes the call fail (-1), with the flag still set to 0.
    EXPECT_EQ(Verify(data, other), std::make_pair(-1, 0)) << other.size();
  }
}

TEST_F(SignatureTest, FileVariantsStreamTheWholeFile) {
  // More than 3 MiB with an odd tail, so the whole of a large file must reach the digest.
  std::string data = Pattern(3 * 1024 * 1024 + 17);
  WriteFile(Sub("big.bin"), data);
  unsigned char sig[128];
  uint32_t sig_len = sizeof(sig);
  ASSERT_EQ(QELT_SignFile(kAlgSign, key_.get(), Sub("big.bin"), sig, &sig_len), 1);
  EXPECT_EQ(Str(sig, sig_len), Sign(data));  // PKCS#1 v1.5 is deterministic
  EXPECT_EQ(OpensslVerify(Sub("big.bin"), Str(sig, sig_len)), 0);

  std::string theirs = OpensslSign(Sub("big.bin"));
  int flag = -7;
  EXPECT_EQ(QELT_VerifyFile(kAlgVerify, info_.public_key.get(), Sub("big.bin"), theirs.data(), 128,
                            &flag),
            1);
  EXPECT_EQ(flag, 1);
  // Only the file's very last byte changes, so flag 0 shows that the last byte is hashed.
  data[data.size() - 1] ^= 1;
  WriteFile(Sub("big.bin"), data);
  EXPECT_EQ(QELT_VerifyFile(kAlgVerify, info_.public_key.get(), Sub("big.bin"), theirs.data(), 128,
                            &flag),
            1);
  EXPECT_EQ(flag, 0);

  sig_len = sizeof(sig);
  EXPECT_EQ(QELT_SignFile(kAlgSign, key_.get(), Sub("missing.bin"), sig, &sig_len), -1);
  flag = -7;
  // Reset so that the check shows a missing file sets the flag to 0.
  EXPECT_EQ(QELT_VerifyFile(kAlgVerify, info_.public_key.get(), Sub("missing.bin"), theirs.data(),
                            128, &flag),
            -1);
  EXPECT_EQ(flag, 0);
}

TEST_F(SignatureTest, RefusesWrongAlgorithmKeySizeAndRoom) {
  unsigned char sig[256];
  std::fill(std::begin(sig), std::end(sig), 0xAA);
  // One byte short of 128; sig[0] keeping 0xAA shows nothing was written.
  uint32_t sig_len = 127;
  EXPECT_EQ(QELT_Sign(kAlgSign, key_.get(), "x", 1, sig, &sig_len), -1);
  EXPECT_EQ(sig[0], 0xAA);
  sig_len = sizeof(sig);
  // The sign call refuses the verify algorithm.
  EXPECT_EQ(QELT_Sign(kAlgVerify, key_.get(), "x", 1, sig, &sig_len), -1);
  // A 2048-bit key would give 256-byte signatures, which the frame format cannot carry.
  EvpPkeyPtr big = veld::testing::MakeRsaKey(2048);
  // Room is 256 here, so the refusal comes from the key size alone.
  EXPECT_EQ(QELT_Sign(kAlgSign, big.get(), "x", 1, sig, &sig_len), -1);
  EXPECT_EQ(sig[0], 0xAA);
  std::string good = Sign("x");
  int flag = -7;
  // The verify call likewise refuses the sign algorithm and sets the flag to 0.
  EXPECT_EQ(QELT_Verify(kAlgSign, info_.public_key.get(), "x", 1, good.data(), 128, &flag), -1);
  EXPECT_EQ(flag, 0);
}

}  // namespace
}  // namespace veld::qelt
