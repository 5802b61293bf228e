/*
 * Reads a whole file through an OpenSSL file BIO in 16 KiB reads and stops once a byte limit would
 * be passed. The bytes are then parsed as PEM when they contain a "-----BEGIN " marker anywhere,
 * else as one DER certificate. LoadCertificateFile is built on LoadCertificateBundle and keeps
 * only the first certificate that call appended. Read and size failures raise a QELT reason; parse
 * failures leave OpenSSL's own reasons in the queue.
 */
#include "qelt/cert_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "qelt/errors.h"

namespace veld::qelt {
namespace {

// Certificate files are a few KiB; anything far larger is not one.
constexpr size_t kCertFileLimit = 1 << 20;

bool LooksLikePem(const std::vector<unsigned char>& content) {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  return text.find("-----BEGIN ") != std::string_view::npos;
}

}  // namespace

// Every false return leaves `*content` holding only the bytes read before the failure, not the
// whole file.
bool ReadSmallFile(const std::string& path, size_t limit, std::vector<unsigned char>* content) {
  content->clear();
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return false;
  unsigned char buf[16384];
  for (;;) {
    int n = BIO_read(bio.get(), buf, sizeof(buf));
    // A return of 0 is end of file, so an empty file yields true with empty content, and callers
    // must check for that themselves.
    if (n == 0) return true;
    if (n < 0) {
      RaiseQeltError(QeltReason::kFileRead);
      return false;
    }
    // The check comes before the append, so a file of exactly `limit` bytes is accepted; with a 1
    // MiB limit, only a read that would bring the total to 1 MiB + 1 fails.
    if (content->size() + static_cast<size_t>(n) > limit) {
      RaiseQeltError(QeltReason::kFileTooLarge);
      return false;
    }
    content->insert(content->end(), buf, buf + n);
  }
}

bool LoadCertificateBundle(const std::string& path, std::vector<X509Ptr>* certs) {
  std::vector<unsigned char> content;
  if (!ReadSmallFile(path, kCertFileLimit, &content) || content.empty()) return false;
  // `certs` may already hold entries, so success is measured against this count and counts only
  // what this call appended.
  size_t before = certs->size();
  if (LooksLikePem(content)) {
    BioPtr mem(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!mem) return false;
    while (X509* cert = PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr)) {
      certs->emplace_back(cert);
    }
    // Reaching the end of the text leaves a "no start line" entry; it is no failure
    // once a certificate was read.
    if (certs->size() > before) ERR_clear_error();
  } else {
    const unsigned char* p = content.data();
    // d2i_X509 reads one certificate from the front; any bytes after it are ignored.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(content.size()));
    if (cert != nullptr) certs->emplace_back(cert);
  }
  return certs->size() > before;
}

X509Ptr LoadCertificateFile(const std::string& path) {
  std::vector<X509Ptr> certs;
  if (!LoadCertificateBundle(path, &certs)) return nullptr;
  // A true result means at least one certificate went into the empty vector, so front() exists;
  // the rest of a PEM bundle is freed with `certs`.
  return std::move(certs.front());
}

}  // namespace veld::qelt
