// The simulator's configuration from one INI file: certificate, key and CA, gates and
// passwords, accepted client users, the announced table version, the served folder, the
// business-hall accounts and the behaviour switches. Loaded once at start and read-only
// afterwards, so any thread may read a loaded SimConfig.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace veld::sim {

// Fault and behaviour switches ([Behaviour]); all off by default.
struct SimBehaviour {
  bool refuse_logon = false;      // every "10"/"14" is answered with result 'F'
  bool wrong_reply_type = false;  // replies carry MSGTYPE "99" instead of the right one
  bool close_mid_frame = false;   // a reply is cut after half its bytes and the link closed
  bool silent_mid_frame = false;  // a reply is cut after half its bytes, then nothing more
  bool bad_signature = false;     // signed replies carry a corrupted signature
  int delay_reply_ms = 0;         // every reply waits this long first
  char force_zip = 0;             // 0: pack replies by size; '1' or '2': always that form
  char trans_sig_flag = '0';      // signature flag handed out with transaction ids
  int hall_refuse = 0;  // non-zero: every business-hall request is refused with this result code
};

// One business-hall right of an account: what a query lists.
struct HallRight {
  std::string domain;  // ServiceDomain
  std::string name;    // ServiceName
  std::string type;    // ServiceType
  char kind = '1';
};

struct SimConfig {
  std::string certificate;  // server certificate (PEM or DER)
  std::string private_key;  // its private key (PEM or DER, unencrypted)
  std::string ca;           // root (PEM or DER) that client certificates must chain to
  std::string address = "127.0.0.1";
  uint16_t tls_port = 0;  // 0: the system picks
  uint16_t ftp_port = 0;
  uint16_t https_port = 0;
  std::string table_version = "0000000001";            // exactly 10 characters
  std::string files_dir;                               // served by file download and fast FTP
  std::string temp_dir = "/tmp/";                      // folder for large frames (ends with '/')
  std::string signed_dir;                              // "" : signed messages are not kept
  std::string log_file;                                // "" : standard error only
  uint32_t max_frame = 64u << 20;                      // largest payload accepted, plain or packed
  std::map<std::string, std::string> gates;            // gate user -> gate password
  std::vector<std::string> users;                      // client user codes accepted
  std::map<std::string, std::vector<HallRight>> hall;  // account -> its rights
  SimBehaviour behaviour;
};

// Reads the file at `path` into *config; names in the file that are relative are taken
// relative to the file's folder. Returns true, or false with the reason in *error (the
// file cannot be read, a required key is missing, a value is malformed).
bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error);

// Text shown by --help that documents the file.
const char* ConfigHelpText();

}  // namespace veld::sim
