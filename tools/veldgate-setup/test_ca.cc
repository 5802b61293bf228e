/*
 * Builds RSA keys and X.509 v3 certificates with OpenSSL, turns keys and certificates into DER or
 * PEM text, and reads private keys back from files. IssueCertificate fills in one certificate in a
 * fixed order: version, random serial, validity, subject, issuer name, public key, extensions, and
 * then the signature. A null issuer makes the certificate sign itself with its own key. All four
 * encoders share FromBio, which runs a write into a memory BIO and copies the bytes out.
 * ReadPrivateKey tries PEM first and falls back to DER.
 */
#include "veldgate-setup/test_ca.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "qelt/cert_file.h"

namespace veld::setup {
namespace {

// Location -1 appends a new RDN at the end, so the CN set first comes before serialNumber. The
// value goes in with its explicit length and is read as UTF-8.
bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context names the signer and the subject, so "hash" and "keyid:always" can find the keys
  // they derive their identifiers from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores its own copy, so the local extension is freed whether or not the add
  // succeeds.
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A random positive 63-bit serial number.
bool SetRandomSerial(X509* cert) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the DER integer positive. With 0x10 forced on below, the first byte
  // lies in 0x10..0x7f, which leaves 62 random bits.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x10;  // never leading zeros, so the serial prints with 16 digits
  qelt::BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn != nullptr && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Hands the import password to OpenSSL; never prompts.
int PasswordCallback(char* buf, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  // Returning -1 for an empty password, or one that does not fit the buffer, makes an encrypted
  // PEM fail to load instead of falling back to a prompt.
  if (password->empty() || password->size() > static_cast<size_t>(size)) return -1;
  memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

template <typename Encoder>
std::string FromBio(Encoder encode) {
  qelt::BioPtr bio(BIO_new(BIO_s_mem()));
  // Gives an empty string when the BIO cannot be made or the encoder fails. A successful write of
  // zero bytes also yields "".
  if (bio == nullptr || !encode(bio.get())) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

qelt::EvpPkeyPtr NewRsaKey(unsigned bits) { return qelt::EvpPkeyPtr(EVP_RSA_gen(bits)); }

qelt::X509Ptr IssueCertificate(const CertRequest& request, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* issuer_key) {
  qelt::X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, because the field counts from 0.
  if (cert == nullptr || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(request.not_before)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(request.not_after)) ==
          nullptr) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!AddNameEntry(name, "CN", request.common_name)) return nullptr;
  if (!request.serial_attr.empty() && !AddNameEntry(name, "serialNumber", request.serial_attr)) {
    return nullptr;
  }
  // The subject must already hold its CN here, because a self-signed certificate copies its own
  // subject as its issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  // The subject key identifier is a hash of the public key set just above. A CA certificate gets
  // CA:TRUE with keyCertSign and cRLSign. A leaf gets CA:FALSE, an authority key identifier, and
  // serverAuth or clientAuth depending on request.server.
  bool extensions =
      AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
      (request.ca
           ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                 AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
           : AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                 AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
                 AddExtension(cert.get(), signer, NID_key_usage,
                              "critical,digitalSignature,keyEncipherment") &&
                 AddExtension(cert.get(), signer, NID_ext_key_usage,
                              request.server ? "serverAuth" : "clientAuth"));
  if (!extensions) return nullptr;
  // X509_sign returns the signature length, so zero or a negative value means failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

std::string CertDer(X509* cert) {
  return FromBio([cert](BIO* bio) { return i2d_X509_bio(bio, cert) == 1; });
}

std::string CertPem(X509* cert) {
  return FromBio([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

std::string KeyPkcs8Der(EVP_PKEY* key) {
  return FromBio([key](BIO* bio) { return i2d_PKCS8PrivateKeyInfo_bio(bio, key) == 1; });
}

std::string KeyPem(EVP_PKEY* key) {
  return FromBio([key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

qelt::EvpPkeyPtr ReadPrivateKey(const std::string& path, const std::string& password) {
  std::vector<unsigned char> content;
  // The file is capped at 1 MiB, and an empty file counts as unreadable.
  if (!qelt::ReadSmallFile(path, 1 << 20, &content) || content.empty()) return nullptr;
  qelt::BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (bio == nullptr) return nullptr;
  // A non-const copy is needed because the callback's user argument is a plain void pointer.
  std::string pass = password;
  qelt::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &PasswordCallback, &pass));
  // Clearing the error queue drops the errors from a failed PEM attempt, so they do not stay
  // behind after a successful DER read.
  ERR_clear_error();
  if (key != nullptr) return key;
  // d2i_AutoPrivateKey advances the pointer it is given, so a separate cursor is passed in.
  const unsigned char* p = content.data();
  return qelt::EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(content.size())));
}

int RsaBits(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(key) : 0;
}

}  // namespace veld::setup
