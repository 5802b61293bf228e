// The certificate information record (`CertInfo`) and the two SDK operations that fill it
// from a certificate file or from a certificate in memory. A CertInfo owns its public
// key. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "qelt/ossl_ptr.h"

namespace veld::qelt {

struct CertInfo {
  int32_t version = 0;  // X.509 version: 1, 2 or 3
  // Identification text: the subject's serialNumber attribute when present, else the
  // certificate serial number in upper-case hex without leading zeros; at most 39
  // characters, NUL-terminated. 16 or more characters mean certificate kind 1.
  char id_text[40] = {};
  // Certificate user: the first 8 bytes of the subject's commonName, space-padded; no NUL.
  char cert_user[8] = {};
  int64_t valid_from = 0;  // notBefore, seconds since 1970 (UTC)
  int64_t valid_to = 0;    // notAfter, seconds since 1970 (UTC)
  EvpPkeyPtr public_key;   // the subject public key; used to verify server signatures
};

// Fills `*info` from the certificate file at `path` (DER or PEM); `flags` must be 0.
// Returns 1, or -1 when the file cannot be read, holds no certificate or the certificate
// lacks a field (`*info` is then reset).
int QELT_GetCertInfo(const std::string& path, int flags, CertInfo* info);

// Fills `*info` from `cert` (e.g. SSL_get_certificate or the peer certificate of an SSL
// link; the caller keeps `cert`). Returns 1, or -1 as QELT_GetCertInfo.
int QELT_GetCertInfoEx(const X509* cert, CertInfo* info);

}  // namespace veld::qelt
