/*
 * Fills a CertInfo from an X.509 certificate with OpenSSL. The id comes from the subject's
 * serialNumber entry, falling back to the certificate serial in hex. The user is the commonName
 * cut or padded to 8 bytes, the validity times become Unix seconds, and the public key is held
 * through its own reference. Fields go into a local record that is moved into `*info` only after
 * every step succeeds, so a failure leaves `*info` reset. QELT_GetCertInfo loads a file and hands
 * the certificate to QELT_GetCertInfoEx.
 */
#include "qelt/cert_info.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

#include "qelt/cert_file.h"
#include "qelt/constants.h"
#include "qelt/errors.h"

namespace veld::qelt {
namespace {

// The UTF-8 text of the first `nid` entry of `name`; false when there is none.
bool NameEntryText(const X509_NAME* name, int nid, std::string* text) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // The converted text is allocated by OpenSSL, so it is copied and then freed.
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return false;
  text->assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return true;
}

// Certificate serial number as upper-case hex without leading zeros ("0" for zero).
bool SerialHex(const X509* cert, std::string* text) {
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return false;
  OpensslStringPtr hex(BN_bn2hex(bn.get()));
  if (!hex) return false;
  std::string_view digits(hex.get());
  std::string sign;
  // A negative serial keeps its sign ahead of the stripped digits; for example "-000A" becomes
  // "-A".
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.remove_prefix(1);
  }
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  *text = sign + std::string(digits);
  return true;
}

bool TimeToEpoch(const ASN1_TIME* t, int64_t* seconds) {
  struct tm parts = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return false;
  *seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

}  // namespace

int QELT_GetCertInfoEx(const X509* cert, CertInfo* info) {
  ERR_clear_error();
  if (info == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  *info = CertInfo();
  if (cert == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  CertInfo filled;
  const X509_NAME* subject = X509_get_subject_name(cert);
  std::string id;
  // The hex serial is used only when the subject has no serialNumber entry or it cannot be
  // converted to UTF-8.
  if (!NameEntryText(subject, NID_serialNumber, &id) && !SerialHex(cert, &id)) {
    return kQeltFail;
  }
  // The text is cut to 39 bytes so the last byte of the zeroed array stays NUL; a 50-character id
  // keeps its first 39.
  id.resize(std::min(id.size(), sizeof(filled.id_text) - 1));
  std::memcpy(filled.id_text, id.data(), id.size());

  std::string user;
  NameEntryText(subject, NID_commonName, &user);  // no commonName: all spaces
  std::memset(filled.cert_user, ' ', sizeof(filled.cert_user));
  // At most 8 bytes are copied and the rest stay spaces, so "Ann" becomes "Ann" followed by five
  // spaces.
  std::memcpy(filled.cert_user, user.data(), std::min(user.size(), sizeof(filled.cert_user)));

  if (!TimeToEpoch(X509_get0_notBefore(cert), &filled.valid_from) ||
      !TimeToEpoch(X509_get0_notAfter(cert), &filled.valid_to)) {
    return kQeltFail;
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // X509_get0_pubkey lends the key, so the extra reference is what public_key later releases.
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return kQeltFail;
  filled.public_key.reset(key);
  // X509_get_version returns 0 for version 1, so adding 1 gives 1, 2 or 3.
  filled.version = static_cast<int32_t>(X509_get_version(cert) + 1);
  *info = std::move(filled);
  return kQeltOk;
}

int QELT_GetCertInfo(const std::string& path, int flags, CertInfo* info) {
  ERR_clear_error();
  // The reset comes before the argument check, so a call with nonzero flags also leaves `*info`
  // empty.
  if (info != nullptr) *info = CertInfo();
  if (flags != 0 || info == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  X509Ptr cert = LoadCertificateFile(path);
  if (!cert) return kQeltFail;
  return QELT_GetCertInfoEx(cert.get(), info);
}

}  // namespace veld::qelt
