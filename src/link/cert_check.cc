/*
 * Implements the certificate checks: kind from the identification text's length, root file from
 * kind, user by an 8-byte comparison, and validity by comparing local days produced by
 * LocalDateOf.
 */
#include "link/cert_check.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace veld {

int CertKindOf(const qelt::CertInfo& info) {
  return strnlen(info.id_text, sizeof info.id_text) >= kKind1IdLength ? 1 : 0;
}

const char* RootFileOf(int kind) { return kind == 1 ? kRootFileKind1 : kRootFileKind0; }

bool CertUserMatches(const qelt::CertInfo& info, const char* gate_user) {
  return memcmp(info.cert_user, gate_user, sizeof info.cert_user) == 0;
}

void LocalDateOf(int64_t seconds, char* out) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr || local.tm_year + 1900 > 9999 ||
      local.tm_year + 1900 < 0) {
    memcpy(out, "00000000", 9);
    return;
  }
  // Each field is in range here; the buffer holds the date and its terminator exactly.
  char date[16];
  snprintf(date, sizeof date, "%04d%02d%02d", (local.tm_year + 1900) % 10000,
           (local.tm_mon + 1) % 100, local.tm_mday % 100);
  memcpy(out, date, 9);
}

bool CertValidOn(const qelt::CertInfo& info, const char* today) {
  char from[9];
  char to[9];
  LocalDateOf(info.valid_from, from);
  LocalDateOf(info.valid_to, to);
  // Zero-padded YYYYMMDD texts of equal width sort like the days they name, so strncmp ranks them;
  // an end that LocalDateOf cannot convert reads as 00000000.
  return strncmp(today, from, 8) >= 0 && strncmp(today, to, 8) <= 0;
}

}  // namespace veld
