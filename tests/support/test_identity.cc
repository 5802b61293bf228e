/*
 * Builds RSA keys and X.509 certificates with OpenSSL and writes them as PEM or DER files. It also
 * holds one identity per process: a self-signed test CA that signs a server certificate and a
 * gateway certificate. MakeCert is the single certificate builder. The TestIdentity constructor
 * calls it for the CA first, because the other two name the CA as issuer and are signed with its
 * key. Get creates the identity on first use and never frees it, and GatewayClientContext and
 * WriteTo only read it.
 */
#include "support/test_identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>

#include "support/test_support.h"

namespace veld::testing {

qelt::EvpPkeyPtr MakeRsaKey(unsigned bits) { return qelt::EvpPkeyPtr(EVP_RSA_gen(bits)); }

qelt::X509Ptr MakeCert(const CertFields& fields, EVP_PKEY* key, X509* issuer,
                       EVP_PKEY* issuer_key) {
  qelt::X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, which the basic-constraints extension needs.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), fields.serial);
  // A zero not_before becomes now − 3600 and a zero not_after becomes now + 86400; with now =
  // 1,000,000 the validity runs from 996,400 to 1,086,400.
  const int64_t now = time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                static_cast<time_t>(fields.not_before ? fields.not_before : now - 3600));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                static_cast<time_t>(fields.not_after ? fields.not_after : now + 86400));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Length -1 takes the string up to its NUL, and position -1 appends the entry to the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(fields.common_name.c_str()), -1,
                             -1, 0);
  if (!fields.serial_attr.empty()) {
    X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(fields.serial_attr.c_str()),
                               -1, -1, 0);
  }
  // The subject entries are added before this call, so a self-signed certificate's issuer name
  // holds them too.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  if (fields.ca) {
    X509V3_CTX ctx;
    // For a self-signed certificate, the certificate itself is the issuer in the extension
    // context.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    // X509_add_ext stores its own copy, so the local extension is freed.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last so the signature covers every field set above; X509_sign returns the
  // signature size, 0 on failure.
  EXPECT_GT(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

void WriteCertDer(const std::string& path, X509* cert) {
  unsigned char* der = nullptr;
  // With *der null, i2d_X509 allocates the buffer, which is copied into a string and freed with
  // OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  ASSERT_GT(len, 0);
  WriteFile(path, std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
}

void WriteCertPem(const std::string& path, X509* cert) {
  qelt::BioPtr bio(BIO_new_file(path.c_str(), "wb"));
  ASSERT_TRUE(bio) << path;
  ASSERT_EQ(PEM_write_bio_X509(bio.get(), cert), 1);
}

void WriteKeyPem(const std::string& path, EVP_PKEY* key) {
  qelt::BioPtr bio(BIO_new_file(path.c_str(), "wb"));
  ASSERT_TRUE(bio) << path;
  // No cipher and no password, so the key is written unencrypted.
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
}

std::string Pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

qelt::EvpPkeyPtr SharedKey(EVP_PKEY* key) {
  // The extra reference lets both the caller's holder and the returned pointer free the key once
  // each; for example, a reference count of 1 becomes 2.
  EXPECT_EQ(EVP_PKEY_up_ref(key), 1);
  return qelt::EvpPkeyPtr(key);
}

TestIdentity::TestIdentity()
    : ca_key_(MakeRsaKey(1024)), server_key_(MakeRsaKey(1024)), gateway_key_(MakeRsaKey(1024)) {
  CertFields root;
  root.common_name = "Test Root";
  root.ca = true;
  ca_ = MakeCert(root, ca_key_.get(), nullptr, nullptr);
  CertFields server;
  server.common_name = kServerUser;
  server.serial_attr = kServerId;
  // Serials 1 (root), 2 and 3 keep the certificates issued by the CA distinct.
  server.serial = 2;
  server_cert_ = MakeCert(server, server_key_.get(), ca_.get(), ca_key_.get());
  CertFields gateway;
  gateway.common_name = kGatewayUser;
  gateway.serial_attr = kGatewayId;
  gateway.serial = 3;
  gateway_cert_ = MakeCert(gateway, gateway_key_.get(), ca_.get(), ca_key_.get());
}

const TestIdentity& TestIdentity::Get() {
  // Never destroyed: OpenSSL's own clean-up at exit may run before a static object's.
  static const TestIdentity* identity = new TestIdentity();
  return *identity;
}

qelt::SslCtxPtr TestIdentity::GatewayClientContext() const {
  qelt::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // 1024-bit keys, as in production: the system default level would refuse them.
  SSL_CTX_set_security_level(ctx.get(), 1);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), gateway_cert()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), gateway_key()), 1);
  return ctx;
}

IdentityFiles TestIdentity::WriteTo(const std::string& dir) const {
  std::filesystem::create_directories(dir);
  // The paths follow IdentityFiles' field order.
  IdentityFiles files{dir + "/root.pem",   dir + "/root.der",    dir + "/server.pem",
                      dir + "/server.key", dir + "/gateway.pem", dir + "/gateway.key"};
  WriteCertPem(files.root_pem, ca());
  WriteCertDer(files.root_der, ca());
  WriteCertPem(files.server_cert, server_cert());
  WriteKeyPem(files.server_key, server_key());
  WriteCertPem(files.gateway_cert, gateway_cert());
  WriteKeyPem(files.gateway_key, gateway_key());
  return files;
}

}  // namespace veld::testing
