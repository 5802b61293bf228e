// The checks the gateway makes on its own certificate before it uses it: whose it is,
// which kind it is (and so which root verifies the central server), and whether today
// lies within its validity. Pure functions over a CertInfo; safe from any thread.
#pragma once

#include "qelt/cert_info.h"

namespace veld {

// Root certificate files in the device's certificate folder, by certificate kind.
inline constexpr char kRootFileKind1[] = "root.der";
inline constexpr char kRootFileKind0[] = "root.pem";
// An identification text of at least this many characters makes a kind-1 certificate.
inline constexpr size_t kKind1IdLength = 16;

// CertKindOf: 1 when the identification text has 16 or more characters, else 0.
int CertKindOf(const qelt::CertInfo& info);

// RootFileOf: the root certificate file name for certificate kind `kind` (1 or 0).
const char* RootFileOf(int kind);

// CertUserMatches: true when the certificate's 8-byte user equals the first 8 bytes of
// `gate_user` (REQUIRES: at least 8 bytes, space-padded), spaces included.
bool CertUserMatches(const qelt::CertInfo& info, const char* gate_user);

// CertValidOn: true when `today` ("YYYYMMDD", local date) is neither before the local
// date of valid_from nor after the local date of valid_to; both end days are valid.
bool CertValidOn(const qelt::CertInfo& info, const char* today);

// LocalDateOf: "YYYYMMDD" of `seconds` (since 1970) in local time into `out` (at least
// 9 bytes); "00000000" when the time cannot be represented.
void LocalDateOf(int64_t seconds, char* out);

}  // namespace veld
