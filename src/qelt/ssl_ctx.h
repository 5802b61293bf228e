// The TLS client context for links to the central server: TLS 1.2/1.3, security level 1,
// the gateway's certificate and key as client certificate, the server chain verified
// against a root file, no host-name check (servers are IP addresses), and record buffers
// released while a link is idle (SSL_MODE_RELEASE_BUFFERS). Safe to call from
// any thread; the caller owns the context, which SSL objects then share read-only.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"

namespace veld::qelt {

// Builds the client context. `root_cert_path`: the root certificate(s), DER or PEM.
// `key`/`cert`: the client's private key and certificate (the context takes its own
// references; the caller keeps its objects). `reserved1..3` must be 0. `cipher_list`:
// the TLS 1.2 cipher list (e.g. kGatewayCipherList). `protocols`: kSslTls12 | kSslTls13
// (3 for both). Returns the context, or null when an argument is refused, the root file
// cannot be read, the cipher list matches nothing, or key and certificate do not match
// (the reason is left in the thread's error queue for QELT_SSL_GetLastError).
SslCtxPtr QELT_SSL_SetupCtx(const std::string& root_cert_path, EVP_PKEY* key, X509* cert,
                            int reserved1, int reserved2, int reserved3,
                            const std::string& cipher_list, int protocols);

}  // namespace veld::qelt
