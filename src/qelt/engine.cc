/*
 * Builds an Engine from an INI device file. The [Default] device value names a section whose
 * KeyFile gives the sealed key path, and a relative path is joined to the config file's folder.
 * The Engine holds the password for later key reads and wipes it when destroyed. QELT_E_Get_PriKey
 * either parses DER bytes from the caller, or reads the key file and decrypts it with
 * QELT_PasswordDecrypt into a buffer cleansed on exit. Either way only a 1024-bit RSA key is
 * accepted. Each entry point clears the OpenSSL error queue first, so the queue holds only this
 * call's reasons.
 */
#include "qelt/engine.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <vector>

#include "qelt/cert_file.h"
#include "qelt/constants.h"
#include "qelt/errors.h"
#include "qelt/password.h"

// SimpleIni on bytes: no wide-character variant, no conversion of the text.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace veld::qelt {
namespace {

// An encrypted PKCS#8 key of any sensible size is far below this.
constexpr size_t kKeyFileLimit = 64 * 1024;

std::string FolderOf(const std::string& path) {
  // "conf/dev.ini" gives "conf", "dev.ini" gives ".", and "/dev.ini" gives "", so the joined path
  // becomes "/" plus the key file.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Parses DER key bytes; only a 1024-bit RSA key that uses all the bytes is accepted.
EvpPkeyPtr ParseSigningKey(const unsigned char* der, size_t len) {
  // The upper bound also keeps the length in range for the cast to long below.
  if (len == 0 || len > kKeyFileLimit) {
    RaiseQeltError(QeltReason::kBadLength);
    return nullptr;
  }
  const unsigned char* p = der;
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(len)));
  if (!key) return nullptr;
  // d2i advances `p` past the parsed key, so any bytes left after it make the key rejected.
  if (p != der + len) {
    RaiseQeltError(QeltReason::kBadLength);
    return nullptr;
  }
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1 || EVP_PKEY_get_bits(key.get()) != 1024) {
    RaiseQeltError(QeltReason::kKeyNotUsable);
    return nullptr;
  }
  return key;
}

// Wipes a buffer that held key material when it goes out of scope.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t size = 0) : bytes_(size) {}
  // The whole vector is wiped, not only the part a decryption filled.
  ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

EvpPkeyPtr KeyFromDevice(const Engine& engine) {
  if (engine.key_file().empty()) {
    RaiseQeltError(QeltReason::kEngineConfig);
    return nullptr;
  }
  std::vector<unsigned char> sealed;
  if (!ReadSmallFile(engine.key_file(), kKeyFileLimit, &sealed) || sealed.empty()) {
    return nullptr;
  }
  // The buffer gets the sealed file's size as room, and its destructor cleanses it whether or not
  // the key parses.
  SecretBuffer plain(sealed.size());
  uint32_t plain_len = static_cast<uint32_t>(plain.bytes().size());
  if (QELT_PasswordDecrypt(engine.password(), sealed.data(), static_cast<uint32_t>(sealed.size()),
                           plain.bytes().data(), &plain_len) != kQeltOk) {
    return nullptr;
  }
  return ParseSigningKey(plain.bytes().data(), plain_len);
}

}  // namespace

Engine::Engine(std::string device, std::string key_file, std::string_view password)
    : device_(std::move(device)), key_file_(std::move(key_file)), password_(password) {}

// The password is overwritten in place before its storage is released.
Engine::~Engine() { OPENSSL_cleanse(password_.data(), password_.size()); }

int QELT_E_Init_Engine(std::unique_ptr<Engine>* engine, const std::string& device_conf_path,
                       std::string_view password, int mode) {
  ERR_clear_error();
  if (engine == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // The reset comes before the mode check, so every failure after this point leaves `*engine`
  // null.
  engine->reset();
  if (mode != kEngineSoftwareDevice) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  CSimpleIniA ini;  // case-insensitive, as profile files are
  if (ini.LoadFile(device_conf_path.c_str()) != SI_OK) {
    RaiseQeltError(QeltReason::kEngineConfig);
    return kQeltFail;
  }
  // A missing section or key gives the "" default, which is refused as an incomplete
  // configuration.
  std::string device = ini.GetValue("Default", "device", "");
  if (device.empty()) {
    RaiseQeltError(QeltReason::kEngineConfig);
    return kQeltFail;
  }
  std::string key_file = ini.GetValue(device.c_str(), "KeyFile", "");
  // An empty KeyFile stays empty here and fails only when a device key is requested, with
  // kEngineConfig.
  if (!key_file.empty() && key_file.front() != '/') {
    key_file = FolderOf(device_conf_path) + "/" + key_file;
  }
  *engine = std::make_unique<Engine>(std::move(device), std::move(key_file), password);
  return kQeltOk;
}

int QELT_E_Set_Default(const Engine* engine, uint32_t algorithms) {
  ERR_clear_error();
  if (engine == nullptr || algorithms == 0) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // Nothing is recorded; any nonzero mask, such as kAllAlgorithms, succeeds.
  return kQeltOk;
}

int QELT_E_Get_PriKey(uint32_t source, const Engine* engine, int usage, const void* key_data,
                      uint32_t key_len, EvpPkeyPtr* key) {
  ERR_clear_error();
  if (key == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  key->reset();
  if (engine == nullptr || usage != kKeyUsageSign) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // The data source needs a non-null pointer, and the device source needs a null pointer with zero
  // length; any other mix raises kBadArgument and leaves `*key` null.
  if (source == kKeyAsData && key_data != nullptr) {
    *key = ParseSigningKey(static_cast<const unsigned char*>(key_data), key_len);
  } else if (source == kKeyInDevice && key_data == nullptr && key_len == 0) {
    *key = KeyFromDevice(*engine);
  } else {
    RaiseQeltError(QeltReason::kBadArgument);
  }
  // The result depends only on whether a key came back, so parse and decrypt failures, each with
  // their own reason, also return -1.
  return *key ? kQeltOk : kQeltFail;
}

int QELT_E_Get_Cert(uint32_t source, const Engine* engine, int flags, const std::string& cert_path,
                    int reserved, X509Ptr* cert) {
  ERR_clear_error();
  if (cert == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  cert->reset();
  // Only the file source is accepted; the engine must be present but plays no part in loading.
  if (source != kCertFromFile || engine == nullptr || flags != 0 || reserved != 0) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  *cert = LoadCertificateFile(cert_path);
  return *cert ? kQeltOk : kQeltFail;
}

int QELT_E_End_Engine(std::unique_ptr<Engine>* engine) {
  ERR_clear_error();
  if (engine == nullptr) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // Destroying the Engine runs its destructor, which wipes the stored password.
  engine->reset();
  return kQeltOk;
}

}  // namespace veld::qelt
