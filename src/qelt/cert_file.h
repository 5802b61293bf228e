// Reading X.509 certificates and whole small files through OpenSSL BIOs, so that a
// failure leaves its reason in the thread's OpenSSL error queue. Stateless; safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qelt/ossl_ptr.h"

namespace veld::qelt {

// Reads at most `limit` bytes of the file at `path` into `*content`. Returns true, or
// false when the file cannot be opened or read, or is larger than `limit`.
bool ReadSmallFile(const std::string& path, size_t limit, std::vector<unsigned char>* content);

// The certificate in the file at `path`, DER or PEM (the first one of a PEM file).
// Returns null when the file cannot be read or holds no certificate.
X509Ptr LoadCertificateFile(const std::string& path);

// Every certificate in the file at `path` (one for DER, all for PEM) appended to
// `*certs`. Returns true when at least one was read.
bool LoadCertificateBundle(const std::string& path, std::vector<X509Ptr>* certs);

}  // namespace veld::qelt
