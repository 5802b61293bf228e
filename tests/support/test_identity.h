// The tests' certificates and keys: builders for keys and certificates with the OpenSSL
// API, and one identity per process (a test CA, the central server's certificate and the
// gateway's, each with its 1024-bit RSA key as in production) with the PEM and DER files
// tests need on disk. The identity is made on first use and then only read, so any thread
// may use it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "qelt/ossl_ptr.h"

namespace veld::testing {

qelt::EvpPkeyPtr MakeRsaKey(unsigned bits);

struct CertFields {
  std::string common_name = "GW000001";
  std::string serial_attr;  // subject serialNumber; empty: none
  long serial = 1;          // certificate serial number
  int64_t not_before = 0;   // seconds since 1970; 0: an hour ago
  int64_t not_after = 0;    // 0: a day from now
  bool ca = false;
};

// A certificate for `key` signed by `issuer_key` (self-signed when `issuer` is null).
qelt::X509Ptr MakeCert(const CertFields& fields, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);

void WriteCertDer(const std::string& path, X509* cert);
void WriteCertPem(const std::string& path, X509* cert);
// The private key as unencrypted PEM.
void WriteKeyPem(const std::string& path, EVP_PKEY* key);
// DER PKCS#8 of a private key.
std::string Pkcs8Der(EVP_PKEY* key);

// A new owning reference to `key` (for holders that free what they hold).
qelt::EvpPkeyPtr SharedKey(EVP_PKEY* key);

// Where TestIdentity::WriteTo put its files.
struct IdentityFiles {
  std::string root_pem;  // the CA certificate
  std::string root_der;
  std::string server_cert;  // PEM
  std::string server_key;   // PEM
  std::string gateway_cert;
  std::string gateway_key;
};

// The test CA "Test Root" and the two certificates it issued: the central server's
// (commonName kServerUser, serialNumber kServerId) and the gateway's (commonName
// kGatewayUser, serialNumber kGatewayId: 16 characters, a certificate of kind 1).
class TestIdentity {
 public:
  static constexpr const char* kServerUser = "KESTRA01";
  static constexpr const char* kServerId = "SRV0000000012345678";
  static constexpr const char* kGatewayUser = "GATE0001";
  static constexpr const char* kGatewayId = "1234567890ABCDEF";

  // The process's identity, made on the first call.
  static const TestIdentity& Get();

  X509* ca() const { return ca_.get(); }
  EVP_PKEY* ca_key() const { return ca_key_.get(); }
  X509* server_cert() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }
  X509* gateway_cert() const { return gateway_cert_.get(); }
  EVP_PKEY* gateway_key() const { return gateway_key_.get(); }

  // The gateway's side of a server link: a TLS client context that presents the gateway's
  // certificate and does not check the server's.
  qelt::SslCtxPtr GatewayClientContext() const;

  // Writes root.pem, root.der, server.pem, server.key, gateway.pem and gateway.key into
  // `dir` (created when missing).
  IdentityFiles WriteTo(const std::string& dir) const;

 private:
  TestIdentity();

  qelt::EvpPkeyPtr ca_key_;
  qelt::X509Ptr ca_;
  qelt::EvpPkeyPtr server_key_;
  qelt::X509Ptr server_cert_;
  qelt::EvpPkeyPtr gateway_key_;
  qelt::X509Ptr gateway_cert_;
};

}  // namespace veld::testing
