// The gateway's settings record GateConfig and its loader from the registry key.
// A record is filled by one thread and read-only afterwards; the loaders touch only
// the record they are given and may run on any thread.
#pragma once

#include <cstdint>

namespace veld::platform {
class Registry;
}

namespace veld {

class GateLogger;

// Network types, shared with the address table, connecting and the timer.
enum NetTypeCode : int32_t { kNetDdn = 0, kNetDialUp = 1, kNetSdh = 2, kNetInternet = 3 };

struct ProxySettings {
  int32_t ProxyType;
  char ProxyHost[32];
  int32_t ProxyPort;
  char ProxyUser[41];
  char ProxyPass[43];
};

struct GateConfig {
  char KestraIp[32];
  int32_t KestraPort;
  char GatePath[256];  // ends with '/'
  int32_t GatePort;
  int32_t SslType;
  char DialUpName[256];
  char DeviceName[256];
  char Tel[31];
  char UserName[31];
  char PassWord[31];
  int32_t ResetTime;  // seconds; 0 or less: no SSL reset
  char AddressFile[256];
  int32_t DisConnectTime;  // minutes
  int32_t NoUserTime;      // seconds
  int32_t NetType;
  char ExtFtpRight;
  int32_t FastFTPPort;
  int32_t ProxyType;
  ProxySettings Proxy;
  // Beyond the original's settings:
  // the local address the four listening sockets bind to (ListenAddress, default any);
  char ListenAddress[32];
  // the largest frame a peer may announce, in bytes (MaxFrameSize, default 1 GiB); a
  // larger prefix ends the session before anything is allocated for it.
  uint32_t MaxFrameSize;
};

// The central-server addresses used when the registry names none, and the dial-up
// number used when none is set. Loopback until an administrator sets real ones.
inline constexpr char kEmergencyKestraIp[] = "127.0.0.1";
inline constexpr char kDefaultKestraIp[] = "127.0.0.1";
inline constexpr char kDefaultDialUpTel[] = "00000000";
inline constexpr uint32_t kDefaultMaxFrameSize = 1u << 30;

// Fills `config` from the registry (every value with its default and log line) and
// returns 1; returns 0 after filling the emergency defaults when the key cannot be
// opened. `default_gate_path` is the instance's default GatePath (ends with '/').
// The proxy block is filled separately by LoadProxySettings.
int LoadGateConfig(platform::Registry& registry, GateLogger& log, const char* default_gate_path,
                   GateConfig* config);

// ReadRegString: reads text value `name` of at most 256 bytes into `buffer`, whose
// capacity is *length. Returns 1 and sets *length to the stored size (terminator
// included); 0 when the key cannot be opened, the value is missing or empty, or larger
// than the capacity.
int ReadRegString(platform::Registry& registry, const char* name, char* buffer, uint32_t* length);

// WriteRegString: stores `text` as a text value. Returns 1 in every case.
int WriteRegString(platform::Registry& registry, const char* name, const char* text);

}  // namespace veld
