// The gateway's settings record GateConfig and its loader from the registry key.
// A record is filled by one thread and read-only afterwards; the loaders touch only
// the record they are given and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // how long a new client may take to answer the logon challenge, in seconds
  // (LoginTimeout, default 60); a client that stays silent longer is disconnected.
  int32_t LoginTimeout;
  // how long a new business-hall relay connection may take to send its 48-byte token, in
  // seconds (HttpTokenTimeout, default 10); a connection still short of it is closed.
  int32_t HttpTokenTimeout;
  // whether TCP_NODELAY is set on every client and server socket (TcpNoDelay, default 1;
  // 0 turns it off): without it a frame whose last TLS record or segment is short waits
  // for the peer's delayed acknowledgement.
  int32_t TcpNoDelay;
  // the most malloc arenas the process uses (MallocArenas, default 2; 0 leaves the C
  // library's own limit of eight per core): glibc gives each new thread an arena of its
  // own up to that limit, and each keeps its free memory, tens of KiB per session.
  int32_t MallocArenas;
  // the zlib level frames for the central server are packed with (ZipLevel, 0-9,
  // default kDefaultZipLevel); the server expands any level.
  int32_t ZipLevel;
  // how large a frame may be and still be held in memory, in bytes (MaxFrameMemory,
  // default 64 MiB), and how much all sessions' message buffers may hold in memory
  // together (MaxBufferMemory, default 1 GiB); content beyond either goes to an
  // anonymous temporary file in <GatePath>Temp/.
  uint32_t MaxFrameMemory;
  uint32_t MaxBufferMemory;
  // Limits that hold the gateway under attack:
  // the most sessions logged in at once (MaxSessions, default 10000); a further logon is
  // refused with an E1 reply;
  int32_t MaxSessions;
  // failed logons of one user or from one address (LoginFailLimit, default 5) within
  // LoginFailWindow seconds (default 300) after which further attempts wait 1 s, doubling
  // up to 30 s;
  int32_t LoginFailLimit;
  int32_t LoginFailWindow;
  // how long making the server link for a logon (connect, SOCKS, TLS handshake, server
  // logon) may take in all, in seconds (ServerConnectTimeout, default 30);
  int32_t ServerConnectTimeout;
  // how long a read or write on a server link may go without moving a byte, in seconds
  // (ServerIdleTimeout, default 3000).
  int32_t ServerIdleTimeout;
};

// The central-server addresses used when the registry names none, and the dial-up
// number used when none is set. Loopback until an administrator sets real ones.
inline constexpr char kEmergencyKestraIp[] = "127.0.0.1";
inline constexpr char kDefaultKestraIp[] = "127.0.0.1";
inline constexpr char kDefaultDialUpTel[] = "00000000";
inline constexpr uint32_t kDefaultMaxFrameSize = 1u << 30;
inline constexpr int32_t kDefaultLoginTimeout = 60;
inline constexpr int32_t kDefaultHttpTokenTimeout = 10;
inline constexpr int32_t kDefaultTcpNoDelay = 1;
inline constexpr int32_t kDefaultMallocArenas = 2;
inline constexpr int32_t kDefaultZipLevel = 1;
inline constexpr uint32_t kDefaultMaxFrameMemory = 64u << 20;
inline constexpr uint32_t kDefaultMaxBufferMemory = 1u << 30;
inline constexpr int32_t kDefaultMaxSessions = 10000;
inline constexpr int32_t kDefaultLoginFailLimit = 5;
inline constexpr int32_t kDefaultLoginFailWindow = 300;
inline constexpr int32_t kDefaultServerConnectTimeout = 30;
inline constexpr int32_t kDefaultServerIdleTimeout = 3000;

// Fills `config` from the registry (every value with its default and log line) and
// returns 1; returns 0 after filling the emergency defaults when the key cannot be
// opened. `default_gate_path` is the instance's default GatePath (ends with '/').
// The proxy block is filled separately by LoadProxySettings.
// Every problem with the settings is logged once, naming the file, the line and the
// value as written: a line of the key's section that holds no value (skipped; every
// other value is still used), a value that cannot be read (too long, a text where a
// number belongs or the reverse) or a number outside its range (ports 1-65535, GatePort
// up to 65533 for its two neighbours, NetType and ProxyType 0-3, ZipLevel 0-9, the
// time-outs and limits positive); such a value takes its default, and the system's own
// text is logged beside the line where it always was. When the file cannot be read at
// all, the reason follows the system's text. `problems`, when given, also gets each
// message (the file's bytes as they are, so GBK).
int LoadGateConfig(platform::Registry& registry, GateLogger& log, const char* default_gate_path,
                   GateConfig* config, std::vector<std::string>* problems = nullptr);

// LoadProxySettings: fills `proxy` from the registry and returns 1. ProxyType 0 (or
// missing) leaves every other field empty. ProxyPass is stored encrypted as lower-case
// hexadecimal text; when it cannot be decrypted one line is logged and the password
// stays empty. Returns 0, with the block zeroed, when the key cannot be opened.
// Problems with the proxy values (a port outside 1-65535, a value too long, a password
// that does not decrypt) are reported as LoadGateConfig reports its own, which reports
// ProxyType and the file's skipped lines.
int LoadProxySettings(platform::Registry& registry, GateLogger& log, ProxySettings* proxy,
                      std::vector<std::string>* problems = nullptr);

// The key the proxy password is encrypted under (QELT_PasswordEncrypt).
inline constexpr char kProxyPassKey[] = "(tvb)^&*!@3#$";

// DecodeProxyPassHex: turns the stored hexadecimal text into bytes, two characters a
// byte, high nibble first; a character above '9' counts as its code minus 0x57 and any
// other as its code minus '0' (so only lower-case digits give the intended byte), and
// an odd last character is paired with a zero. Writes (strlen(hex) + 1) / 2 bytes to
// `out`, whose capacity must be at least that; returns the count.
size_t DecodeProxyPassHex(const char* hex, unsigned char* out);

// ReadRegString: reads text value `name` of at most 256 bytes into `buffer`, whose
// capacity is *length. Returns 1 and sets *length to the stored size (terminator
// included); the text in `buffer` is always terminated then. Returns 0 when the key
// cannot be opened, the value is missing or empty, or it (with its terminator) does not
// fit the capacity.
int ReadRegString(platform::Registry& registry, const char* name, char* buffer, uint32_t* length);

// WriteRegString: stores `text` as a text value. Returns 1 in every case.
int WriteRegString(platform::Registry& registry, const char* name, const char* text);

}  // namespace veld
