#include "config/gate_config.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/gate_log.h"
#include "platform/registry.h"
#include "platform/text_encoding.h"
#include "qelt/password.h"

namespace veld {
namespace {

using platform::RegistryKey;
using platform::RegStatus;

// Reads a text value with a read limit of `limit` bytes (terminator included) into
// `out` (capacity at least `limit`). Returns false on a read error: missing, or larger
// than the limit. An empty stored value reads as "".
bool ReadText(RegistryKey& key, const char* name, uint32_t limit, char* out) {
  uint32_t size = limit;
  out[0] = '\0';
  if (key.QueryValue(name, nullptr, out, &size) != RegStatus::kOk) {
    out[0] = '\0';
    return false;
  }
  if (size == 0 || out[size - 1] != '\0') {
    // A value stored without its terminator: end it within the limit.
    out[size < limit ? size : limit - 1] = '\0';
  }
  return true;
}

// Reads a number: the first 4 bytes of whatever is stored. Returns false when the
// value is missing, empty or larger than 4 bytes (*value untouched then).
bool ReadDword(RegistryKey& key, const char* name, int32_t* value) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  uint32_t size = sizeof bytes;
  if (key.QueryValue(name, nullptr, bytes, &size) != RegStatus::kOk || size == 0) return false;
  uint32_t v = 0;
  memcpy(&v, bytes, sizeof v);  // little-endian host, as the registry stores DWORDs
  *value = static_cast<int32_t>(v);
  return true;
}

void CopyText(char* field, size_t capacity, const char* text) {
  snprintf(field, capacity, "%s", text);
}

// The limits that hold the gateway under attack, each with its default when missing or
// not positive.
void SetGuardDefaults(GateConfig* config) {
  config->MaxSessions = kDefaultMaxSessions;
  config->LoginFailLimit = kDefaultLoginFailLimit;
  config->LoginFailWindow = kDefaultLoginFailWindow;
  config->ServerConnectTimeout = kDefaultServerConnectTimeout;
  config->ServerIdleTimeout = kDefaultServerIdleTimeout;
}

void LoadGuardSettings(RegistryKey& key, GateConfig* config) {
  SetGuardDefaults(config);
  const struct {
    const char* name;
    int32_t* field;
  } limits[] = {{"MaxSessions", &config->MaxSessions},
                {"LoginFailLimit", &config->LoginFailLimit},
                {"LoginFailWindow", &config->LoginFailWindow},
                {"ServerConnectTimeout", &config->ServerConnectTimeout},
                {"ServerIdleTimeout", &config->ServerIdleTimeout}};
  for (const auto& limit : limits) {
    int32_t value = 0;
    if (ReadDword(key, limit.name, &value) && value > 0) *limit.field = value;
  }
}

}  // namespace

int LoadGateConfig(platform::Registry& registry, GateLogger& log, const char* default_gate_path,
                   GateConfig* config) {
  memset(config, 0, sizeof *config);
  std::unique_ptr<RegistryKey> key = registry.CreateKey();
  if (!key) {
    GateLog(log, "读取注册表失败!使用默认配置!\r\n");
    CopyText(config->KestraIp, sizeof config->KestraIp, kEmergencyKestraIp);
    CopyText(config->GatePath, sizeof config->GatePath, default_gate_path);
    config->KestraPort = 20040;
    config->GatePort = 8888;
    config->SslType = 0;
    config->MaxFrameSize = kDefaultMaxFrameSize;
    config->LoginTimeout = kDefaultLoginTimeout;
    config->HttpTokenTimeout = kDefaultHttpTokenTimeout;
    config->TcpNoDelay = kDefaultTcpNoDelay;
    config->MallocArenas = kDefaultMallocArenas;
    config->ZipLevel = kDefaultZipLevel;
    config->MaxFrameMemory = kDefaultMaxFrameMemory;
    config->MaxBufferMemory = kDefaultMaxBufferMemory;
    SetGuardDefaults(config);
    return 0;
  }

  char text[256];
  if (!ReadText(*key, "GatePath", 256, text)) {
    GateLog(log, "读取注册表失败!使用默认配置:gatepath!\r\n");
  }
  if (text[0] == '\0') CopyText(text, sizeof text, default_gate_path);
  text[254] = '\0';
  size_t length = strlen(text);
  if (text[length - 1] != '/') {
    text[length] = '/';
    text[length + 1] = '\0';
  }
  CopyText(config->GatePath, sizeof config->GatePath, text);

  if (!ReadText(*key, "KestraIp", 30, config->KestraIp)) {
    GateLog(log, "读取注册表失败!使用默认配置:KestraIp!\r\n");
  }
  if (config->KestraIp[0] == '\0') {
    CopyText(config->KestraIp, sizeof config->KestraIp, kDefaultKestraIp);
  }
  ReadText(*key, "Tel", 30, config->Tel);
  if (config->Tel[0] == '\0') CopyText(config->Tel, sizeof config->Tel, kDefaultDialUpTel);
  ReadText(*key, "UserName", 30, config->UserName);
  if (config->UserName[0] == '\0') CopyText(config->UserName, sizeof config->UserName, "remote");
  ReadText(*key, "DeviceName", 256, config->DeviceName);
  ReadText(*key, "PassWord", 16, config->PassWord);

  struct NumberSetting {
    const char* name;
    int32_t* field;
    int32_t fallback;
    const char* message;  // UTF-8; logged on a read error
  };
  const NumberSetting numbers[] = {
      {"ResetTime", &config->ResetTime, 360000, "读取注册表失败!使用默认配置ResetTime!\r\n"},
      {"KestraPort", &config->KestraPort, 20040, "读取注册表失败!使用默认配置KestraPort!\r\n"},
      {"GatePort", &config->GatePort, 8888, "读取注册表失败!使用默认配置GatePort!\r\n"},
      {"FastFTPPort", &config->FastFTPPort, 8021, "读取注册表失败!使用默认配置FastFTPPort!\r\n"},
      {"SslType", &config->SslType, 0, "读取注册表失败!使用默认配置:SslType!\r\n"},
  };
  for (const NumberSetting& n : numbers) {
    if (!ReadDword(*key, n.name, n.field)) {
      GateLog(log, "%s", platform::Utf8ToGbk(n.message).c_str());  // n.message is UTF-8
      *n.field = n.fallback;
    }
  }
  if (!ReadDword(*key, "NetType", &config->NetType)) config->NetType = kNetDialUp;
  if (!ReadDword(*key, "DisConnectTime", &config->DisConnectTime)) {
    GateLog(log, "读取注册表失败!使用默认配置:DisConnectTime!\r\n");
    config->DisConnectTime = 30;
  }
  if (!ReadText(*key, "DialUpName", 255, config->DialUpName)) {
    GateLog(log, "读取注册表失败!使用默认配置:DialUpName!\r\n");
    CopyText(config->DialUpName, sizeof config->DialUpName, "GateDialup");
  }
  if (!ReadText(*key, "AddressFile", 255, config->AddressFile) || config->AddressFile[0] == '\0') {
    CopyText(config->AddressFile, sizeof config->AddressFile, "address.conf");
  }
  if (!ReadDword(*key, "NoUserTime", &config->NoUserTime)) config->NoUserTime = 300;
  if (!ReadText(*key, "ExtFtpRight", 255, text) || text[0] == '\0') CopyText(text, 2, "0");
  config->ExtFtpRight = text[0];
  if (!ReadDword(*key, "ProxyType", &config->ProxyType)) config->ProxyType = 0;
  ReadText(*key, "ListenAddress", sizeof config->ListenAddress, config->ListenAddress);
  int32_t max_frame = 0;
  config->MaxFrameSize = ReadDword(*key, "MaxFrameSize", &max_frame) && max_frame > 0
                             ? static_cast<uint32_t>(max_frame)
                             : kDefaultMaxFrameSize;
  int32_t login_timeout = 0;
  config->LoginTimeout = ReadDword(*key, "LoginTimeout", &login_timeout) && login_timeout > 0
                             ? login_timeout
                             : kDefaultLoginTimeout;
  int32_t token_timeout = 0;
  config->HttpTokenTimeout =
      ReadDword(*key, "HttpTokenTimeout", &token_timeout) && token_timeout > 0
          ? token_timeout
          : kDefaultHttpTokenTimeout;
  int32_t no_delay = 0;
  config->TcpNoDelay =
      ReadDword(*key, "TcpNoDelay", &no_delay) ? (no_delay != 0 ? 1 : 0) : kDefaultTcpNoDelay;
  int32_t arenas = 0;
  config->MallocArenas =
      ReadDword(*key, "MallocArenas", &arenas) && arenas >= 0 ? arenas : kDefaultMallocArenas;
  int32_t zip_level = 0;
  config->ZipLevel = ReadDword(*key, "ZipLevel", &zip_level) && zip_level >= 0 && zip_level <= 9
                         ? zip_level
                         : kDefaultZipLevel;
  int32_t memory = 0;
  config->MaxFrameMemory = ReadDword(*key, "MaxFrameMemory", &memory)
                               ? static_cast<uint32_t>(memory)
                               : kDefaultMaxFrameMemory;
  config->MaxBufferMemory = ReadDword(*key, "MaxBufferMemory", &memory)
                                ? static_cast<uint32_t>(memory)
                                : kDefaultMaxBufferMemory;
  LoadGuardSettings(*key, config);
  return 1;
}

size_t DecodeProxyPassHex(const char* hex, unsigned char* out) {
  size_t count = 0;
  for (size_t i = 0; hex[i] != '\0'; i += 2) {
    auto nibble = [](char c) {
      unsigned char u = static_cast<unsigned char>(c);
      return static_cast<unsigned char>(u > '9' ? u - 0x57 : u - '0');
    };
    unsigned char high = nibble(hex[i]);
    unsigned char low = nibble(hex[i + 1]);  // the terminator after an odd last character
    out[count++] = static_cast<unsigned char>((high << 4) + low);
    if (hex[i + 1] == '\0') break;
  }
  return count;
}

int LoadProxySettings(platform::Registry& registry, GateLogger& log, ProxySettings* proxy) {
  memset(proxy, 0, sizeof *proxy);
  std::unique_ptr<RegistryKey> key = registry.CreateKey();
  if (!key) {
    GateLog(log, "读取注册表失败!使用默认配置!\r\n");
    return 0;
  }
  if (!ReadDword(*key, "ProxyType", &proxy->ProxyType)) proxy->ProxyType = 0;
  if (proxy->ProxyType == 0) return 1;

  ReadText(*key, "ProxyUser", 40, proxy->ProxyUser);

  char hex[100];
  if (ReadText(*key, "ProxyPass", sizeof hex, hex) && hex[0] != '\0') {
    unsigned char bytes[sizeof hex / 2];
    size_t count = DecodeProxyPassHex(hex, bytes);
    char plain[201];
    uint32_t plain_length = static_cast<uint32_t>(strlen(hex));
    if (qelt::QELT_PasswordDecrypt(kProxyPassKey, bytes, static_cast<uint32_t>(count), plain,
                                   &plain_length) == 1) {
      plain[plain_length < sizeof plain ? plain_length : sizeof plain - 1] = '\0';
      snprintf(proxy->ProxyPass, sizeof proxy->ProxyPass, "%.40s", plain);
    } else {
      GateLog(log, "Decrypt proxy password error!\r\n");
    }
  }

  char host[256];
  ReadText(*key, "ProxyHost", sizeof host, host);
  snprintf(proxy->ProxyHost, sizeof proxy->ProxyHost, "%.30s", host);
  if (!ReadDword(*key, "ProxyPort", &proxy->ProxyPort)) proxy->ProxyPort = 0;
  return 1;
}

int ReadRegString(platform::Registry& registry, const char* name, char* buffer, uint32_t* length) {
  std::unique_ptr<RegistryKey> key = registry.CreateKey();
  if (!key) return 0;
  uint32_t size = *length;
  if (size > 256) size = 256;
  if (key->QueryValue(name, nullptr, buffer, &size) != RegStatus::kOk || size == 0) return 0;
  if (buffer[size - 1] != '\0') {
    // Stored without its terminator: end it after the text, or refuse it when the text
    // fills the whole buffer (callers read it as a C string).
    if (size >= *length) return 0;
    buffer[size] = '\0';
  }
  *length = size;
  return 1;
}

int WriteRegString(platform::Registry& registry, const char* name, const char* text) {
  std::unique_ptr<RegistryKey> key = registry.CreateKey();
  if (key) key->SetString(name, text);
  return 1;
}

}  // namespace veld
