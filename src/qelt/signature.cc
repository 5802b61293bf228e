/*
 * Signs and verifies with RSA PKCS#1 v1.5 over SHA-256. Each public call clears the thread's error
 * queue and wraps its input in a Feed: one piece for memory, 64 KiB pieces read from a file. It
 * hands the Feed to SignFeed or VerifyFeed. These check the arguments and the key, set up a digest
 * context with InitContext, let the feed push every piece into it, and then finish the signature
 * or the check.
 */
#include "qelt/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <functional>
#include <vector>

#include "qelt/constants.h"
#include "qelt/errors.h"
#include "qelt/ossl_ptr.h"

namespace veld::qelt {
namespace {

constexpr size_t kFileChunk = 64 * 1024;

// Feeds the data to `update` (one call per piece); false when `update` or a read fails.
using Feed = std::function<bool(const std::function<bool(const unsigned char*, size_t)>&)>;

// The whole buffer goes to `update` in a single call, so `len` 0 still makes one call with zero
// bytes.
Feed MemoryFeed(const void* data, uint32_t len) {
  return [data, len](const std::function<bool(const unsigned char*, size_t)>& update) {
    return update(static_cast<const unsigned char*>(data), len);
  };
}

Feed FileFeed(const std::string& path) {
  // `path` is held by reference, so the Feed must run while the string lives, as it does inside
  // QELT_SignFile and QELT_VerifyFile.
  return [&path](const std::function<bool(const unsigned char*, size_t)>& update) {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return false;
    std::vector<unsigned char> buf(kFileChunk);
    for (;;) {
      int n = BIO_read(bio.get(), buf.data(), static_cast<int>(buf.size()));
      // Zero means end of file; an empty file is signed or checked as empty data.
      if (n == 0) return true;
      if (n < 0) {
        RaiseQeltError(QeltReason::kFileRead);
        return false;
      }
      if (!update(buf.data(), static_cast<size_t>(n))) return false;
    }
  };
}

bool IsRsa1024(EVP_PKEY* key) {
  // For RSA the size is the modulus length in bytes, so only a 1024-bit key gives 128.
  return EVP_PKEY_is_a(key, "RSA") == 1 && EVP_PKEY_get_size(key) == kSignatureLen;
}

// Sets up `ctx` for RSA PKCS#1 v1.5 over SHA-256 with `key`.
bool InitContext(EVP_MD_CTX* ctx, EVP_PKEY* key, bool sign) {
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  int ok = sign ? EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key)
                : EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key);
  // The init call creates the key context; only then can its padding be set.
  return ok == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
}

int SignFeed(uint32_t algorithm, EVP_PKEY* key, const Feed& feed, void* sig, uint32_t* sig_len) {
  if (algorithm != kAlgSign || key == nullptr || sig == nullptr || sig_len == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  if (!IsRsa1024(key)) {
    RaiseQeltError(QeltReason::kKeyNotUsable);
    return kQeltFail;
  }
  // Room is checked before any signing work, so a short buffer leaves `sig` untouched.
  if (*sig_len < kSignatureLen) {
    RaiseQeltError(QeltReason::kOutputTooSmall);
    return kQeltFail;
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || !InitContext(ctx.get(), key, true)) return kQeltFail;
  bool fed = feed([&ctx](const unsigned char* p, size_t n) {
    return EVP_DigestSignUpdate(ctx.get(), p, n) == 1;
  });
  if (!fed) return kQeltFail;
  // Signs into a local buffer so `sig` is written only after the final step produced exactly 128
  // bytes.
  unsigned char out[kSignatureLen];
  size_t out_len = sizeof(out);
  if (EVP_DigestSignFinal(ctx.get(), out, &out_len) != 1 || out_len != kSignatureLen) {
    return kQeltFail;
  }
  std::copy(out, out + kSignatureLen, static_cast<unsigned char*>(sig));
  *sig_len = kSignatureLen;
  return kQeltOk;
}

int VerifyFeed(uint32_t algorithm, EVP_PKEY* key, const Feed& feed, const void* sig,
               uint32_t sig_len, int* verified) {
  // `verified` must be valid before anything else, since every later refusal leaves it 0.
  if (verified == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  *verified = 0;
  if (algorithm != kAlgVerify || key == nullptr || sig == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  if (sig_len != kSignatureLen) {
    RaiseQeltError(QeltReason::kBadSignatureLength);
    return kQeltFail;
  }
  // Unlike signing, the key size is not checked here; a signature of the wrong size for the key
  // counts as a mismatch below.
  if (EVP_PKEY_is_a(key, "RSA") != 1) {
    RaiseQeltError(QeltReason::kKeyNotUsable);
    return kQeltFail;
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || !InitContext(ctx.get(), key, false)) return kQeltFail;
  bool fed = feed([&ctx](const unsigned char* p, size_t n) {
    return EVP_DigestVerifyUpdate(ctx.get(), p, n) == 1;
  });
  if (!fed) return kQeltFail;
  // Any result other than 1 leaves `verified` 0, and the call still returns 1.
  int result = EVP_DigestVerifyFinal(ctx.get(), static_cast<const unsigned char*>(sig), sig_len);
  if (result == 1) {
    *verified = 1;
  } else {
    // A signature that does not match is a completed check, not a failure of the call.
    ERR_clear_error();
  }
  return kQeltOk;
}

}  // namespace

int QELT_Sign(uint32_t algorithm, EVP_PKEY* key, const void* data, uint32_t len, void* sig,
              uint32_t* sig_len) {
  ERR_clear_error();
  // MemoryFeed does not check its pointer, so null data with a nonzero length is refused here.
  if (data == nullptr && len != 0) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  return SignFeed(algorithm, key, MemoryFeed(data, len), sig, sig_len);
}

int QELT_SignFile(uint32_t algorithm, EVP_PKEY* key, const std::string& path, void* sig,
                  uint32_t* sig_len) {
  ERR_clear_error();
  // File open and read failures come back through the feed as -1.
  return SignFeed(algorithm, key, FileFeed(path), sig, sig_len);
}

int QELT_Verify(uint32_t algorithm, EVP_PKEY* key, const void* data, uint32_t len, const void* sig,
                uint32_t sig_len, int* verified) {
  ERR_clear_error();
  if (data == nullptr && len != 0) {
    // Zeroed here because VerifyFeed, which would do it, is not reached.
    if (verified != nullptr) *verified = 0;
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  return VerifyFeed(algorithm, key, MemoryFeed(data, len), sig, sig_len, verified);
}

int QELT_VerifyFile(uint32_t algorithm, EVP_PKEY* key, const std::string& path, const void* sig,
                    uint32_t sig_len, int* verified) {
  ERR_clear_error();
  return VerifyFeed(algorithm, key, FileFeed(path), sig, sig_len, verified);
}

}  // namespace veld::qelt
