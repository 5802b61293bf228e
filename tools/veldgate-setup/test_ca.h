// Keys and certificates for a VeldGate instance, made or read with the OpenSSL API: a
// private test CA, the central-server certificate for the simulator and the gateway's
// certificate, plus their DER and PEM encodings. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qelt/ossl_ptr.h"

namespace veld::setup {

// What a certificate says about its subject and its validity.
struct CertRequest {
  std::string common_name;
  std::string serial_attr;  // the subject's serialNumber attribute; empty: none
  int64_t not_before = 0;   // seconds since 1970
  int64_t not_after = 0;
  bool ca = false;
  bool server = false;  // a TLS server certificate (extended key usage serverAuth)
};

// A new RSA key of `bits` bits, or null.
qelt::EvpPkeyPtr NewRsaKey(unsigned bits);

// A certificate for `key` as `request` describes it, signed by `issuer_key` under the
// subject of `issuer` (self-signed when `issuer` is null). Returns null on failure.
qelt::X509Ptr IssueCertificate(const CertRequest& request, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* issuer_key);

// Encodings. Each returns "" on failure.
std::string CertDer(X509* cert);
std::string CertPem(X509* cert);
std::string KeyPkcs8Der(EVP_PKEY* key);
std::string KeyPem(EVP_PKEY* key);

// Reads a private key from a PEM file (encrypted ones under `password`) or a DER file
// (PKCS#8 or PKCS#1). Returns null when it cannot.
qelt::EvpPkeyPtr ReadPrivateKey(const std::string& path, const std::string& password);

// The number of bits of an RSA key; 0 for any other key.
int RsaBits(EVP_PKEY* key);

}  // namespace veld::setup
