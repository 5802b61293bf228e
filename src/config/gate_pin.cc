#include "config/gate_pin.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/paths.h"
#include "qelt/constants.h"
#include "qelt/password.h"

namespace veld {
namespace {

// Whether the bytes can be a password-encrypted file at all: the magic, the salt and a
// whole number of cipher blocks. No PIN opens anything else.
bool LooksEncrypted(const unsigned char* data, size_t len) {
  const size_t header = qelt::kSaltedHeaderLen;
  return len >= header + qelt::kAesBlock && (len - header) % qelt::kAesBlock == 0 &&
         memcmp(data, qelt::kSaltedMagic, 8) == 0;
}

}  // namespace

std::string PinFilePath(const std::string& gate_path) {
  return gate_path + platform::gate_files::kPinFile;
}

std::string DeviceConfPath(const std::string& gate_path) {
  return gate_path + platform::gate_files::kDeviceFile;
}

std::string DeviceFilePath(const std::string& gate_path, const std::string& device,
                           const char* name) {
  return gate_path + platform::gate_files::kSslDir + device + "/" + name;
}

std::string_view PinText(const char (&pin)[9]) {
  return std::string_view(pin, strnlen(pin, sizeof pin - 1));
}

int CheckPinFile(const std::string& gate_path, std::string_view pin) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(PinFilePath(gate_path).c_str(), "rb"), &fclose);
  if (file == nullptr) return kPinNoFile;
  unsigned char data[50];
  size_t len = fread(data, 1, sizeof data, file.get());
  if (len < 10) return kPinDamaged;
  // 50 bytes read from a longer file, or bytes without the format, cannot be a PIN file.
  if (!LooksEncrypted(data, len)) return kPinDamaged;

  unsigned char plain[64];
  uint32_t plain_len = sizeof plain;
  int result = qelt::QELT_PasswordDecrypt(pin, data, static_cast<uint32_t>(len), plain, &plain_len);
  bool good = result == qelt::kQeltOk && plain_len >= sizeof kPinFileText - 1 &&
              memcmp(plain, kPinFileText, sizeof kPinFileText - 1) == 0;
  OPENSSL_cleanse(plain, sizeof plain);
  return good ? kPinOk : kPinWrong;
}

}  // namespace veld
