// The software crypto engine: a device named in localpub/tolm.conf, its private key as
// DER bytes (260) or from its sealed key file (257), certificates from DER or PEM files
// (258). The creator owns an Engine through std::unique_ptr; it is immutable once made, so
// its operations are safe from any thread until it is ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"

namespace veld::qelt {

class Engine final {
 public:
  // `key_file` may be empty (a device whose key comes as data). The password is wiped
  // when the engine is destroyed.
  Engine(std::string device, std::string key_file, std::string_view password);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& device() const { return device_; }
  // Path of the device's encrypted key file ("" when the configuration names none).
  const std::string& key_file() const { return key_file_; }
  const std::string& password() const { return password_; }

 private:
  std::string device_;
  std::string key_file_;
  std::string password_;
};

// Starts the engine for the device named by Default/device in the configuration file at
// `device_conf_path`; `password` is the device password (may be empty), `mode` must be 1.
// The device's section may name `KeyFile`, the device's own key encrypted in the
// "Salted__" format under the device password; a relative path is taken from the
// configuration file's folder. Returns 1 with `*engine` set, or -1 with `*engine` empty
// when the file cannot be read or names no device.
int QELT_E_Init_Engine(std::unique_ptr<Engine>* engine, const std::string& device_conf_path,
                       std::string_view password, int mode);

// Makes `engine` the default for the algorithms in `algorithms` (0xFFFF: all). The
// software engine is the only one, so this just checks its arguments: 1, or -1 for a
// null engine or an empty set.
int QELT_E_Set_Default(const Engine* engine, uint32_t algorithms);

// Loads the private key into `*key` (owned by the caller). `source` 260: `key_data` holds
// `key_len` bytes of a DER private key (PKCS#8, or PKCS#1 RSA). `source` 257: the key comes
// from the device (its encrypted key file); `key_data` must be null and `key_len` 0.
// `usage` must be 1 (signing). The key must be a 1024-bit RSA key.
// Returns 1 with `*key` set, or -1 with `*key` empty.
int QELT_E_Get_PriKey(uint32_t source, const Engine* engine, int usage, const void* key_data,
                      uint32_t key_len, EvpPkeyPtr* key);

// Loads the certificate at `cert_path` (DER or PEM) into `*cert` (owned by the caller).
// `source` must be 258, `flags` and `reserved` 0. Returns 1 with `*cert` set, or -1 with
// `*cert` empty.
int QELT_E_Get_Cert(uint32_t source, const Engine* engine, int flags, const std::string& cert_path,
                    int reserved, X509Ptr* cert);

// Ends the engine and empties `*engine`. Returns 1 (also when it was already empty), or
// -1 when `engine` is null.
int QELT_E_End_Engine(std::unique_ptr<Engine>* engine);

}  // namespace veld::qelt
