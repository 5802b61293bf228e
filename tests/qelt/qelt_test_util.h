// Helpers for the crypto SDK tests: running the openssl command line, byte/hex
// conversions and building test keys and certificates with the OpenSSL API.
// Test-thread only.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "qelt/ossl_ptr.h"
#include "support/test_support.h"

namespace veld::qelt::testing {

// Runs `command` through the shell; stderr goes to the test log on failure.
// Returns the exit status (-1 when it could not run).
inline int RunShell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Single-quoted shell word.
inline std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

inline std::string Str(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// `n` bytes of a fixed, non-trivial pattern.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

inline EvpPkeyPtr MakeRsaKey(unsigned bits) { return EvpPkeyPtr(EVP_RSA_gen(bits)); }

struct CertSpec {
  std::string common_name = "GW000001";
  std::string serial_attr;  // subject serialNumber; empty: none
  long serial = 1;          // certificate serial number
  int64_t not_before = 0;   // seconds since 1970
  int64_t not_after = 0;
  bool ca = false;
};

// A certificate for `key` signed by `issuer_key` (self-signed when `issuer` is null).
inline X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  int64_t now = time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                static_cast<time_t>(spec.not_before ? spec.not_before : now - 3600));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                static_cast<time_t>(spec.not_after ? spec.not_after : now + 86400));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  if (!spec.serial_attr.empty()) {
    X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.serial_attr.c_str()), -1,
                               -1, 0);
  }
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  if (spec.ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

inline void WriteCertDer(const std::string& path, X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  ASSERT_GT(len, 0);
  veld::testing::WriteFile(path, Str(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
}

inline void WriteCertPem(const std::string& path, X509* cert) {
  BioPtr bio(BIO_new_file(path.c_str(), "wb"));
  ASSERT_TRUE(bio);
  ASSERT_EQ(PEM_write_bio_X509(bio.get(), cert), 1);
}

// DER PKCS#8 of a private key.
inline std::string Pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::string out = Str(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace veld::qelt::testing
