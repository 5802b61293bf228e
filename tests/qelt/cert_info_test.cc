/*
 * Checks that certificate fields are read from DER or PEM files through QELT_GetCertInfo and from
 * an in-memory certificate through QELT_GetCertInfoEx. The test helpers build each certificate
 * with a fresh RSA key and write it under a temporary root. The read-back record's identifier
 * text, eight-byte user field, validity times, version and public key are then compared. A failing
 * read must return -1 and clear fields left over from earlier use.
 */
#include "qelt/cert_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "qelt_test_util.h"

namespace veld::qelt {
namespace {

using veld::testing::CertFields;
using veld::testing::MakeCert;
using veld::testing::MakeRsaKey;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

constexpr int64_t k20240101 = 1704067200;
constexpr int64_t k20400630Noon = 2224670400;  // past the 32-bit signed range

TEST(CertInfoTest, FieldsFromDerAndPemCertificates) {
  TempRoot root;
  EvpPkeyPtr key = MakeRsaKey(1024);
  struct Case {
    const char* what;
    CertFields fields;
    bool pem;
    std::string id_text;
    std::string user;
  };
  // The id text is the serialNumber attribute when present, cut to 39 characters. Otherwise it is
  // the serial number in uppercase hex without leading zeros: 0x0AB0 gives "AB0", 0 gives "0". The
  // user field is the first 8 characters of the name, padded with spaces, so "GW01" gives "GW01
  // ".
  const Case cases[] = {
      {"serialNumber attribute of 16",
       {"GW01", "1234567890ABCDEF", 7, k20240101, k20400630Noon},
       false,
       "1234567890ABCDEF",
       "GW01    "},
      {"serial number, leading zero dropped",
       {"LONGNAME123", "", 0x0AB0, k20240101, k20400630Noon},
       true,
       "AB0",
       "LONGNAME"},
      {"serial number 0", {"ABCDEFGH", "", 0, k20240101, k20400630Noon}, false, "0", "ABCDEFGH"},
      {"attribute cut to 39",
       {"GW02", std::string(45, '9'), 1, k20240101, k20400630Noon},
       true,
       std::string(39, '9'),
       "GW02    "},
  };
  for (const Case& c : cases) {
    X509Ptr cert = MakeCert(c.fields, key.get(), nullptr, nullptr);
    std::string path = root.Sub(c.pem ? "cert.pem" : "cert.der");
    if (c.pem) {
      veld::testing::WriteCertPem(path, cert.get());
    } else {
      veld::testing::WriteCertDer(path, cert.get());
    }
    CertInfo info;
    // With 0 as the second argument, both the DER and the PEM files are accepted.
    ASSERT_EQ(QELT_GetCertInfo(path, 0, &info), 1) << c.what;
    EXPECT_EQ(std::string(info.id_text), c.id_text) << c.what;
    EXPECT_EQ(std::string(info.cert_user, 8), c.user) << c.what;
    EXPECT_EQ(info.valid_from, k20240101) << c.what;
    EXPECT_EQ(info.valid_to, k20400630Noon) << c.what;
    EXPECT_EQ(info.version, 3);
    ASSERT_TRUE(info.public_key);
    EXPECT_EQ(EVP_PKEY_eq(info.public_key.get(), key.get()), 1) << c.what;

    CertInfo from_memory;
    // Reading from memory must give the same id text and user field as reading from the file.
    ASSERT_EQ(QELT_GetCertInfoEx(cert.get(), &from_memory), 1);
    EXPECT_EQ(std::string(from_memory.id_text), c.id_text);
    EXPECT_EQ(std::string(from_memory.cert_user, 8), c.user);
  }
}

TEST(CertInfoTest, UnreadableFilesFailAndLeaveRecordEmpty) {
  TempRoot root;
  WriteFile(root.Sub("garbage.der"), "\x30\x82\x01\x00 not a certificate");
  WriteFile(root.Sub("empty.der"), "");
  WriteFile(root.Sub("bad.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  for (const char* name : {"missing.der", "garbage.der", "empty.der", "bad.pem"}) {
    CertInfo info;
    // The stale values set first show that a failed read clears the record instead of leaving it
    // partly filled.
    info.valid_to = 5;
    std::memcpy(info.id_text, "stale", 6);
    EXPECT_EQ(QELT_GetCertInfo(root.Sub(name), 0, &info), -1) << name;
    EXPECT_EQ(info.id_text[0], '\0') << name;
    EXPECT_EQ(info.valid_to, 0) << name;
    EXPECT_FALSE(info.public_key) << name;
  }
  EvpPkeyPtr key = MakeRsaKey(1024);
  X509Ptr cert = MakeCert(CertFields{}, key.get(), nullptr, nullptr);
  veld::testing::WriteCertDer(root.Sub("ok.der"), cert.get());
  CertInfo info;
  // The same valid DER file read with 1 as the second argument fails, as does a null certificate.
  EXPECT_EQ(QELT_GetCertInfo(root.Sub("ok.der"), 1, &info), -1);
  EXPECT_EQ(QELT_GetCertInfoEx(nullptr, &info), -1);
}

}  // namespace
}  // namespace veld::qelt
