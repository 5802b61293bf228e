/*
 * Tests the QELT_E_ engine calls, each of which returns 1 on success and -1 on failure. The
 * fixture makes an RSA-1024 key and its PKCS#8 DER, and writes a configuration whose "soft" device
 * names an encrypted key file. Start runs QELT_E_Init_Engine on that configuration. Init only
 * reads the configuration. A wrong password shows up later, when QELT_E_Get_PriKey with
 * kKeyInDevice decrypts the key file. Keys given as data must be a whole RSA-1024 DER, and
 * certificates come from DER or PEM files.
 */
#include "qelt/engine.h"

#include <gtest/gtest.h>

#include "qelt_test_util.h"

namespace veld::qelt {
namespace {

using testing::Quote;
using testing::RunShell;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = veld::testing::MakeRsaKey(1024);
    der_ = veld::testing::Pkcs8Der(key_.get());
    WriteFile(root_.Sub("localpub/tolm.conf"),
              "[DEFAULT]\nDevice = soft\n\n[soft]\nPriKeyFromFile=0\nkeyfile=devkey.enc\n");
  }

  // Returns whatever the handle holds even when init fails, because EXPECT does not stop the test
  // and later calls can then be checked against a null engine.
  std::unique_ptr<Engine> Start(std::string_view password) {
    std::unique_ptr<Engine> engine;
    EXPECT_EQ(QELT_E_Init_Engine(&engine, root_.Sub("localpub/tolm.conf"), password, 1), 1);
    return engine;
  }

  // Fixes the source to kKeyAsData and the usage to kKeyUsageSign, so tests vary only the engine
  // and the bytes.
  int KeyAsData(const Engine* engine, const std::string& der, EvpPkeyPtr* key) {
    return QELT_E_Get_PriKey(kKeyAsData, engine, kKeyUsageSign, der.data(),
                             static_cast<uint32_t>(der.size()), key);
  }

  TempRoot root_;
  EvpPkeyPtr key_;
  std::string der_;
};

TEST_F(EngineTest, KeyInDeviceComesFromKeyFileSealedByOpenssl) {
  // The device key file as the openssl command writes it, next to the configuration.
  WriteFile(root_.Sub("key.der"), der_);
  ASSERT_EQ(
      RunShell("openssl enc -aes-256-cbc -pbkdf2 -iter 10000 -md sha256 -pass "
               "'pass:dev pw  ' -in " +
               Quote(root_.Sub("key.der")) + " -out " + Quote(root_.Sub("localpub/devkey.enc"))),
      0);
  // The two trailing spaces were part of the password given to openssl above, so the match is byte
  // for byte.
  std::unique_ptr<Engine> engine = Start("dev pw  ");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->device(), "soft");
  EXPECT_EQ(QELT_E_Set_Default(engine.get(), kAllAlgorithms), 1);
  EvpPkeyPtr key;
  // Usage 1 with no data reads the key from the device's key file, decrypted with the password
  // given at init.
  ASSERT_EQ(QELT_E_Get_PriKey(kKeyInDevice, engine.get(), 1, nullptr, 0, &key), 1);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), key_.get()), 1);

  // Without the trailing spaces this is another password, yet init still succeeds because it does
  // not open the key file.
  std::unique_ptr<Engine> wrong = Start("dev pw");
  EXPECT_EQ(QELT_E_Get_PriKey(kKeyInDevice, wrong.get(), 1, nullptr, 0, &key), -1);
  // The failed call also clears the key that the successful call above left in `key`.
  EXPECT_FALSE(key);
}

TEST_F(EngineTest, KeyAsDataAcceptsOnlyWholeRsa1024Der) {
  std::unique_ptr<Engine> engine = Start("");
  EvpPkeyPtr key;
  ASSERT_EQ(KeyAsData(engine.get(), der_, &key), 1);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), key_.get()), 1);

  EvpPkeyPtr big = veld::testing::MakeRsaKey(2048);
  struct Case {
    const char* what;
    std::string der;
  };
  // Each case differs from the accepted DER only in length, content or key size: one byte short,
  // one extra NUL byte, nothing, 600 bytes of 'k', and a valid PKCS#8 of a 2048-bit key.
  for (const Case& c :
       {Case{"truncated", der_.substr(0, der_.size() - 1)}, Case{"trailing byte", der_ + '\0'},
        Case{"empty", ""}, Case{"garbage", std::string(600, 'k')},
        Case{"2048-bit key", veld::testing::Pkcs8Der(big.get())}}) {
    EXPECT_EQ(KeyAsData(engine.get(), c.der, &key), -1) << c.what;
    EXPECT_FALSE(key) << c.what;
  }
  // Sources and usages the engine does not know.
  EXPECT_EQ(QELT_E_Get_PriKey(kKeyInDevice, engine.get(), 1, der_.data(), 10, &key), -1);
  EXPECT_EQ(QELT_E_Get_PriKey(kKeyAsData, engine.get(), 2, der_.data(),
                              static_cast<uint32_t>(der_.size()), &key),
            -1);
  // A null engine is refused even with valid DER.
  EXPECT_EQ(KeyAsData(nullptr, der_, &key), -1);
}

TEST_F(EngineTest, KeyInDeviceWithoutKeyFileFails) {
  // The section and key spelled "Default" and "device" still let init succeed; the usbkey section
  // names no key file.
  WriteFile(root_.Sub("localpub/tolm.conf"), "[Default]\ndevice=usbkey\n[usbkey]\n");
  std::unique_ptr<Engine> engine = Start("");
  EvpPkeyPtr key;
  EXPECT_EQ(QELT_E_Get_PriKey(kKeyInDevice, engine.get(), 1, nullptr, 0, &key), -1);
  // The key file is named but is not present next to the configuration.
  WriteFile(root_.Sub("localpub/tolm.conf"), "[Default]\ndevice=soft\n[soft]\nKeyFile=nothere\n");
  engine = Start("");
  EXPECT_EQ(QELT_E_Get_PriKey(kKeyInDevice, engine.get(), 1, nullptr, 0, &key), -1);
}

TEST_F(EngineTest, InitFailsWithoutUsableConfiguration) {
  WriteFile(root_.Sub("nodevice.conf"), "[Default]\nother=1\n");
  struct Case {
    const char* what;
    std::string path;
    int mode;
  };
  for (const Case& c : {Case{"missing file", root_.Sub("none.conf"), 1},
                        Case{"no device", root_.Sub("nodevice.conf"), 1},
                        Case{"unknown mode", root_.Sub("localpub/tolm.conf"), 2}}) {
    // The handle starts non-null, so the check below shows that a failed init empties it instead
    // of keeping the old engine.
    std::unique_ptr<Engine> engine = std::make_unique<Engine>("old", "", "");
    EXPECT_EQ(QELT_E_Init_Engine(&engine, c.path, "", c.mode), -1) << c.what;
    EXPECT_FALSE(engine) << c.what;
  }
  EXPECT_EQ(QELT_E_Set_Default(nullptr, kAllAlgorithms), -1);
}

TEST_F(EngineTest, CertificatesFromDerAndPemFiles) {
  X509Ptr made = veld::testing::MakeCert(veld::testing::CertFields{}, key_.get(), nullptr, nullptr);
  veld::testing::WriteCertDer(root_.Sub("signcert.der"), made.get());
  veld::testing::WriteCertPem(root_.Sub("root.pem"), made.get());
  std::unique_ptr<Engine> engine = Start("");
  for (const char* name : {"signcert.der", "root.pem"}) {
    X509Ptr cert;
    // The same call and source read both the DER and the PEM file.
    ASSERT_EQ(QELT_E_Get_Cert(kCertFromFile, engine.get(), 0, root_.Sub(name), 0, &cert), 1);
    EXPECT_EQ(X509_cmp(cert.get(), made.get()), 0) << name;
  }
  X509Ptr cert;
  EXPECT_EQ(QELT_E_Get_Cert(kCertFromFile, engine.get(), 0, root_.Sub("none.der"), 0, &cert), -1);
  // kKeyAsData is not a certificate source, so even an existing file is refused.
  EXPECT_EQ(QELT_E_Get_Cert(kKeyAsData, engine.get(), 0, root_.Sub("signcert.der"), 0, &cert), -1);
  EXPECT_FALSE(cert);
}

TEST_F(EngineTest, EndEngineEmptiesHandle) {
  std::unique_ptr<Engine> engine = Start("");
  EXPECT_EQ(QELT_E_End_Engine(&engine), 1);
  EXPECT_FALSE(engine);
  // Ending an already empty handle still returns 1; only a null handle pointer is refused.
  EXPECT_EQ(QELT_E_End_Engine(&engine), 1);
  EXPECT_EQ(QELT_E_End_Engine(nullptr), -1);
}

}  // namespace
}  // namespace veld::qelt
