#include "config/gate_config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/gate_log.h"
#include "platform/reg_file.h"
#include "platform/registry.h"
#include "platform/text_encoding.h"
#include "qelt/password.h"

namespace veld {
namespace {

using platform::RegistryKey;
using platform::RegLine;
using platform::RegStatus;
using platform::RegType;

// Values whose line must not reach a log: they hold a password.
bool IsSecretValue(std::string_view text) {
  for (std::string_view secret : {"\"PassWord\"", "\"ProxyPass\""}) {
    if (text.size() >= secret.size() &&
        platform::RegNamesEqual(text.substr(0, secret.size()), secret)) {
      return true;
    }
  }
  return false;
}

// A line of the file as a message shows it: on one line, cut at 160 bytes (between two
// GBK characters), and without the text of a password value.
std::string ShownLine(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  std::string shown = first == std::string::npos ? std::string() : text.substr(first);
  if (IsSecretValue(shown)) return shown.substr(0, shown.find('=')) + "=(hidden)";
  for (char& c : shown) {
    if (c == '\n') c = ' ';
  }
  constexpr size_t kShownMax = 160;
  if (shown.size() > kShownMax) {
    shown = shown.substr(0, platform::GbkPrefixLength(shown, kShownMax)) + "...";  // GBK text
  }
  return shown;
}

// Says what is wrong with the settings: each message names the file, the line and the
// value as written, is logged once and is added to `out` when the caller collects them.
// A silent report (log null) says nothing: for a value another loader reports.
class SettingsReport {
 public:
  SettingsReport(const RegistryKey& key, GateLogger* log, std::vector<std::string>* out)
      : key_(key), log_(log), out_(out) {}

  // "<file> line <n>: <line> <what>", or "<name> <what>" when the key cannot say where.
  void Value(const char* name, const std::string& what, bool logged = true) {
    if (log_ == nullptr) return;
    RegLine line;
    if (key_.LocateValue(name, &line) && line.number > 0) {
      Say(key_.FileName() + " line " + std::to_string(line.number) + ": " + ShownLine(line.text) +
              " " + what,
          logged);
    } else {
      Say(std::string(name) + " " + what, logged);
    }
  }

  // The lines of the key's section that hold no value.
  void SkippedLines() {
    if (log_ == nullptr) return;
    for (const RegLine& line : key_.SkippedLines()) {
      Say(key_.FileName() + " line " + std::to_string(line.number) + ": " + ShownLine(line.text) +
          ": " + line.problem + "; line skipped");
    }
    const size_t listed = key_.SkippedLines().size();
    const size_t count = key_.SkippedLineCount();
    if (count > listed) {
      Say(key_.FileName() + ": " + std::to_string(count - listed) + " more lines skipped");
    }
  }

  void Say(const std::string& message, bool logged = true) {
    if (log_ == nullptr) return;
    if (logged) GateLog(*log_, "%s\r\n", message.c_str());
    if (out_ != nullptr) out_->push_back(message);
  }

 private:
  const RegistryKey& key_;
  GateLogger* log_;
  std::vector<std::string>* out_;
};

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

// Reads a text value with a read limit of `limit` bytes (terminator included) into
// `out` (capacity at least `limit`). Returns false on a read error: missing, larger than
// the limit, or stored as a number. An empty stored value reads as "". A value that is
// there but cannot be used is reported, with `fallback` as what is used instead.
bool ReadText(RegistryKey& key, SettingsReport& report, const char* name, uint32_t limit, char* out,
              const std::string& fallback) {
  uint32_t size = limit;
  RegType type = RegType::kString;
  out[0] = '\0';
  const RegStatus status = key.QueryValue(name, &type, out, &size);
  if (status == RegStatus::kMoreData) {
    report.Value(name, "is longer than " + std::to_string(limit - 1) + " bytes; using " + fallback);
  } else if (status == RegStatus::kOk && type == RegType::kDword) {
    report.Value(name, "is a number where a text belongs; using " + fallback);
  }
  if (status != RegStatus::kOk || type == RegType::kDword) {
    out[0] = '\0';
    return false;
  }
  if (size == 0 || out[size - 1] != '\0') {
    // A value stored without its terminator: end it within the limit.
    out[size < limit ? size : limit - 1] = '\0';
  }
  return true;
}

// A number setting: its default, the range a stored value must lie in, and the system's
// own text (UTF-8) logged when the value cannot be read (null: nothing is logged then).
struct NumberRule {
  const char* name;
  int32_t fallback;
  int64_t min = INT32_MIN;
  int64_t max = INT32_MAX;
  const char* message = nullptr;
  // A number outside the range is named but used as it is: the code that takes it has
  // its own answer to an unknown value (an unknown proxy type refuses the connection).
  bool keep_out_of_range = false;
};

// " is 1048576, outside 1-65535" and the like, for a stored number out of its range.
std::string OutOfRange(int32_t value, const NumberRule& rule) {
  std::string what = "is " + std::to_string(value);
  if (rule.max == INT32_MAX && rule.min == 1) return what + ", not positive";
  if (rule.max == INT32_MAX) return what + ", below " + std::to_string(rule.min);
  return what + ", outside " + std::to_string(rule.min) + "-" + std::to_string(rule.max);
}

// Reads number `rule.name`: the first 4 bytes stored (fewer are zero-extended), as the
// registry's numbers are read. Returns true with *value set when it is stored as a number
// within the rule's range. Missing: false, with the system's text logged. Stored as a
// text, empty, larger than 4 bytes (a read error: also the system's text) or out of range:
// false, reported with the rule's default as what is used.
bool ReadNumber(RegistryKey& key, SettingsReport& report, GateLogger* log, const NumberRule& rule,
                int32_t* value) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  uint32_t size = sizeof bytes;
  RegType type = RegType::kDword;
  const RegStatus status = key.QueryValue(rule.name, &type, bytes, &size);
  const std::string using_default = "; using " + std::to_string(rule.fallback);
  bool read_error = status != RegStatus::kOk || size == 0 || type == RegType::kString;
  if (status == RegStatus::kNotFound) {
    // Missing: the default, as always.
  } else if (type == RegType::kString) {
    // A text where a number belongs: the administrator may have meant it in decimal.
    char text[16] = "";
    uint32_t text_size = sizeof text - 1;
    const bool decimal = key.QueryValue(rule.name, nullptr, text, &text_size) == RegStatus::kOk &&
                         text_size > 1 && strspn(text, "0123456789") == text_size - 1 &&
                         text_size - 1 <= 10 && strtoull(text, nullptr, 10) <= UINT32_MAX;
    std::string what = "is not a number";
    if (decimal) {
      char line[64];
      snprintf(line, sizeof line, "\"%s\"=dword:%08llx", rule.name, strtoull(text, nullptr, 10));
      what = std::string("is a text, not a number; write ") + line + " for " + text;
    }
    report.Value(rule.name, what + using_default);
  } else if (status == RegStatus::kMoreData) {
    report.Value(rule.name, "holds " + std::to_string(size) + " bytes, more than a number's 4" +
                                using_default);
  } else if (status == RegStatus::kOk && size == 0) {
    report.Value(rule.name, "holds no bytes" + using_default);
  } else if (status != RegStatus::kOk) {
    report.Value(rule.name, "cannot be read" + using_default);
  }
  if (read_error) {
    if (rule.message != nullptr && log != nullptr) {
      GateLog(*log, "%s", platform::Utf8ToGbk(rule.message).c_str());  // rule.message is UTF-8
    }
    return false;
  }
  uint32_t v = 0;
  memcpy(&v, bytes, sizeof v);  // little-endian host, as the registry stores DWORDs
  const int32_t number = static_cast<int32_t>(v);
  if (number < rule.min || number > rule.max) {
    if (rule.keep_out_of_range) {
      report.Value(rule.name, OutOfRange(number, rule) + "; used as it is");
      *value = number;
      return true;
    }
    report.Value(rule.name, OutOfRange(number, rule) + using_default);
    return false;
  }
  *value = number;
  return true;
}

// The setting's value, or its default when it is missing or cannot be used.
int32_t NumberSetting(RegistryKey& key, SettingsReport& report, GateLogger* log,
                      const NumberRule& rule) {
  int32_t value = 0;
  return ReadNumber(key, report, log, rule, &value) ? value : rule.fallback;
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

void LoadGuardSettings(RegistryKey& key, SettingsReport& report, GateConfig* config) {
  const struct {
    const char* name;
    int32_t* field;
    int32_t fallback;
  } limits[] = {
      {"MaxSessions", &config->MaxSessions, kDefaultMaxSessions},
      {"LoginFailLimit", &config->LoginFailLimit, kDefaultLoginFailLimit},
      {"LoginFailWindow", &config->LoginFailWindow, kDefaultLoginFailWindow},
      {"ServerConnectTimeout", &config->ServerConnectTimeout, kDefaultServerConnectTimeout},
      {"ServerIdleTimeout", &config->ServerIdleTimeout, kDefaultServerIdleTimeout}};
  for (const auto& limit : limits) {
    *limit.field = NumberSetting(key, report, nullptr, {limit.name, limit.fallback, 1});
  }
}

// Ports: GatePort is the first of three (the client, console and business-hall ports).
constexpr int64_t kPortMax = 65535;

}  // namespace

int LoadGateConfig(platform::Registry& registry, GateLogger& log, const char* default_gate_path,
                   GateConfig* config, std::vector<std::string>* problems) {
  memset(config, 0, sizeof *config);
  std::unique_ptr<RegistryKey> key = registry.CreateKey();
  if (!key) {
    GateLog(log, "读取注册表失败!使用默认配置!\r\n");
    const std::string why = registry.OpenProblem();
    if (!why.empty()) {
      GateLog(log, "%s; every setting takes its default\r\n", why.c_str());
      if (problems != nullptr) problems->push_back(why);
    }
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
  SettingsReport report(*key, &log, problems);
  report.SkippedLines();

  char text[256];
  if (!ReadText(*key, report, "GatePath", 256, text, Quoted(default_gate_path))) {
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

  if (!ReadText(*key, report, "KestraIp", 30, config->KestraIp, Quoted(kDefaultKestraIp))) {
    GateLog(log, "读取注册表失败!使用默认配置:KestraIp!\r\n");
  }
  if (config->KestraIp[0] == '\0') {
    CopyText(config->KestraIp, sizeof config->KestraIp, kDefaultKestraIp);
  }
  ReadText(*key, report, "Tel", 30, config->Tel, Quoted(kDefaultDialUpTel));
  if (config->Tel[0] == '\0') CopyText(config->Tel, sizeof config->Tel, kDefaultDialUpTel);
  ReadText(*key, report, "UserName", 30, config->UserName, Quoted("remote"));
  if (config->UserName[0] == '\0') CopyText(config->UserName, sizeof config->UserName, "remote");
  ReadText(*key, report, "DeviceName", 256, config->DeviceName, "none");
  ReadText(*key, report, "PassWord", 16, config->PassWord, "none");

  const NumberRule numbers[] = {
      {"ResetTime", 360000, INT32_MIN, INT32_MAX, "读取注册表失败!使用默认配置ResetTime!\r\n"},
      {"KestraPort", 20040, 1, kPortMax, "读取注册表失败!使用默认配置KestraPort!\r\n"},
      {"GatePort", 8888, 1, kPortMax - 2, "读取注册表失败!使用默认配置GatePort!\r\n"},
      {"FastFTPPort", 8021, 1, kPortMax, "读取注册表失败!使用默认配置FastFTPPort!\r\n"},
      {"SslType", 0, INT32_MIN, INT32_MAX, "读取注册表失败!使用默认配置:SslType!\r\n"},
  };
  config->ResetTime = NumberSetting(*key, report, &log, numbers[0]);
  config->KestraPort = NumberSetting(*key, report, &log, numbers[1]);
  config->GatePort = NumberSetting(*key, report, &log, numbers[2]);
  config->FastFTPPort = NumberSetting(*key, report, &log, numbers[3]);
  config->SslType = NumberSetting(*key, report, &log, numbers[4]);
  config->NetType =
      NumberSetting(*key, report, nullptr, {"NetType", kNetDialUp, 0, 3, nullptr, true});
  config->DisConnectTime = NumberSetting(*key, report, &log,
                                         {"DisConnectTime", 30, INT32_MIN, INT32_MAX,
                                          "读取注册表失败!使用默认配置:DisConnectTime!\r\n"});
  if (!ReadText(*key, report, "DialUpName", 255, config->DialUpName, Quoted("GateDialup"))) {
    GateLog(log, "读取注册表失败!使用默认配置:DialUpName!\r\n");
    CopyText(config->DialUpName, sizeof config->DialUpName, "GateDialup");
  }
  if (!ReadText(*key, report, "AddressFile", 255, config->AddressFile, Quoted("address.conf")) ||
      config->AddressFile[0] == '\0') {
    CopyText(config->AddressFile, sizeof config->AddressFile, "address.conf");
  }
  config->NoUserTime = NumberSetting(*key, report, nullptr, {"NoUserTime", 300});
  if (!ReadText(*key, report, "ExtFtpRight", 255, text, Quoted("0")) || text[0] == '\0') {
    CopyText(text, 2, "0");
  }
  config->ExtFtpRight = text[0];
  config->ProxyType = NumberSetting(*key, report, nullptr, {"ProxyType", 0, 0, 3, nullptr, true});
  ReadText(*key, report, "ListenAddress", sizeof config->ListenAddress, config->ListenAddress,
           "every address");
  config->MaxFrameSize = static_cast<uint32_t>(NumberSetting(
      *key, report, nullptr, {"MaxFrameSize", static_cast<int32_t>(kDefaultMaxFrameSize), 1}));
  config->LoginTimeout =
      NumberSetting(*key, report, nullptr, {"LoginTimeout", kDefaultLoginTimeout, 1});
  config->HttpTokenTimeout =
      NumberSetting(*key, report, nullptr, {"HttpTokenTimeout", kDefaultHttpTokenTimeout, 1});
  config->TcpNoDelay =
      NumberSetting(*key, report, nullptr, {"TcpNoDelay", kDefaultTcpNoDelay}) != 0 ? 1 : 0;
  config->MallocArenas =
      NumberSetting(*key, report, nullptr, {"MallocArenas", kDefaultMallocArenas, 0});
  config->ZipLevel = NumberSetting(*key, report, nullptr, {"ZipLevel", kDefaultZipLevel, 0, 9});
  // Any 32-bit number is a size here.
  config->MaxFrameMemory = static_cast<uint32_t>(NumberSetting(
      *key, report, nullptr, {"MaxFrameMemory", static_cast<int32_t>(kDefaultMaxFrameMemory)}));
  config->MaxBufferMemory = static_cast<uint32_t>(NumberSetting(
      *key, report, nullptr, {"MaxBufferMemory", static_cast<int32_t>(kDefaultMaxBufferMemory)}));
  LoadGuardSettings(*key, report, config);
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

int LoadProxySettings(platform::Registry& registry, GateLogger& log, ProxySettings* proxy,
                      std::vector<std::string>* problems) {
  memset(proxy, 0, sizeof *proxy);
  std::unique_ptr<RegistryKey> key = registry.CreateKey();
  if (!key) {
    GateLog(log, "读取注册表失败!使用默认配置!\r\n");
    return 0;
  }
  // ProxyType is LoadGateConfig's to report; the same rule gives the same value here.
  SettingsReport quiet(*key, nullptr, nullptr);
  proxy->ProxyType = NumberSetting(*key, quiet, nullptr, {"ProxyType", 0, 0, 3, nullptr, true});
  if (proxy->ProxyType == 0) return 1;

  SettingsReport report(*key, &log, problems);
  ReadText(*key, report, "ProxyUser", 40, proxy->ProxyUser, "none");

  char hex[100];
  if (ReadText(*key, report, "ProxyPass", sizeof hex, hex, "no password") && hex[0] != '\0') {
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
      report.Value("ProxyPass", "does not decrypt under the proxy key; using no password", false);
    }
  }

  char host[256];
  ReadText(*key, report, "ProxyHost", sizeof host, host, "none");
  snprintf(proxy->ProxyHost, sizeof proxy->ProxyHost, "%.30s", host);
  proxy->ProxyPort = NumberSetting(*key, report, nullptr, {"ProxyPort", 0, 1, kPortMax});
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
