#include "qelt/ssl_ctx.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "qelt/cert_file.h"
#include "qelt/constants.h"
#include "qelt/errors.h"

namespace veld::qelt {

SslCtxPtr QELT_SSL_SetupCtx(const std::string& root_cert_path, EVP_PKEY* key, X509* cert,
                            int reserved1, int reserved2, int reserved3,
                            const std::string& cipher_list, int protocols) {
  ERR_clear_error();
  if (key == nullptr || cert == nullptr || reserved1 != 0 || reserved2 != 0 || reserved3 != 0 ||
      protocols == 0 || (protocols & ~(kSslTls12 | kSslTls13)) != 0) {
    RaiseQeltError(QeltReason::kBadArgument);
    return nullptr;
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  int min_version = (protocols & kSslTls12) != 0 ? TLS1_2_VERSION : TLS1_3_VERSION;
  int max_version = (protocols & kSslTls13) != 0 ? TLS1_3_VERSION : TLS1_2_VERSION;
  // Level 1 before the certificate is set: the default level refuses 1024-bit RSA keys.
  SSL_CTX_set_security_level(ctx.get(), 1);
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1) {
    return nullptr;
  }
  if ((protocols & kSslTls12) != 0 &&
      SSL_CTX_set_cipher_list(ctx.get(), cipher_list.c_str()) != 1) {
    return nullptr;
  }

  std::vector<X509Ptr> roots;
  if (!LoadCertificateBundle(root_cert_path, &roots)) return nullptr;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());  // owned by ctx
  for (const X509Ptr& root : roots) {
    if (X509_STORE_add_cert(store, root.get()) != 1) return nullptr;  // takes a reference
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A link's read and write record buffers (about 34 KiB) are freed whenever they are
  // empty: an idle link holds none, which matters with thousands of links open.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);

  if (SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace veld::qelt
