/*
 * Turns one INI file into a SimConfig and supplies the matching --help text. LoadSimConfig reads
 * the file with SimpleIni, then takes the [Server], [Gates], [Users], [Hall] and [Behaviour]
 * sections in that order. Helper functions resolve relative names against the file's folder, fill
 * in defaults, and check numbers, switches and hall-right lists. The result is built in a local
 * SimConfig and handed out only after every check passes. A failed load therefore leaves the
 * caller's config unchanged and reports the first problem found in *error.
 */
#include "kestra-sim/sim_config.h"

// Bytes as they are: no conversion of the GBK text.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cstdlib>
#include <list>
#include <sstream>

namespace veld::sim {
namespace {

// Relative names get the configuration file's folder put in front; empty and absolute names come
// back unchanged. base_dir is either empty or ends with '/'. For example, base "/etc/sim/" and
// "server.pem" give "/etc/sim/server.pem", while a file loaded as "sim.ini" gives base "" and the
// name stays relative to the working directory.
std::string Resolve(const std::string& base_dir, const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  return base_dir + name;
}

std::string Get(const CSimpleIniA& ini, const char* section, const char* key,
                const char* def = "") {
  // GetValue gives def for a missing section or key; the null check also maps a null result to
  // def, so callers always receive a string.
  const char* v = ini.GetValue(section, key, def);
  return v ? v : def;
}

// Reads a whole number in [lo, hi]; false when the text is not one.
bool GetNumber(const CSimpleIniA& ini, const char* section, const char* key, long def, long lo,
               long hi, long* out) {
  const std::string text = Get(ini, section, key);
  // A missing or empty value takes the default, which is not checked against [lo, hi].
  if (text.empty()) {
    *out = def;
    return true;
  }
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Rejects text with no digits, trailing characters such as "80x", and values outside the range.
  // An overflowing number saturates at LONG_MAX or LONG_MIN and so also falls outside every range
  // used here.
  if (end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool GetSwitch(const CSimpleIniA& ini, const char* key) {
  const std::string v = Get(ini, "Behaviour", key, "0");
  // Only these exact lower-case spellings turn a switch on; "Yes", "2" or a missing key all read
  // as off.
  return v == "1" || v == "yes" || v == "true" || v == "on";
}

// "DOMAIN/NAME/TYPE/KIND;..." into rights; false on a malformed entry.
bool ParseRights(const std::string& text, std::vector<HallRight>* rights) {
  std::stringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    // Blank or all-space entries, such as between ";;" or after a trailing ';', are skipped rather
    // than rejected.
    if (entry.find_first_not_of(' ') == std::string::npos) continue;
    std::vector<std::string> parts;
    std::stringstream fields(entry);
    std::string part;
    while (std::getline(fields, part, '/')) parts.push_back(part);
    // Domain and name may have up to 16 characters, type up to 2, and kind exactly one. getline
    // yields no trailing empty field, so "SD/SN/01/" gives three parts and fails.
    // "SD/SN/01/1;SD2/SN2/2/0" gives two rights.
    if (parts.size() != 4 || parts[0].size() > 16 || parts[1].size() > 16 || parts[2].size() > 2 ||
        parts[3].size() != 1) {
      // Rights appended before the bad entry stay in *rights; LoadSimConfig discards that vector
      // on failure.
      return false;
    }
    rights->push_back(HallRight{parts[0], parts[1], parts[2], parts[3][0]});
  }
  return true;
}

}  // namespace

bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error) {
  // The file is read as not UTF-8, with one value per key and no multi-line values; with
  // SI_NO_CONVERSION the value bytes reach SimConfig unchanged.
  CSimpleIniA ini(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false);
  if (ini.LoadFile(path.c_str()) < 0) {
    *error = "cannot read the configuration file " + path;
    return false;
  }
  const size_t slash = path.rfind('/');
  // The trailing slash is kept so Resolve can join base and name directly.
  const std::string base = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // Built locally and moved into *config only after all checks, so every early return leaves the
  // caller's config as it was.
  SimConfig c;
  c.certificate = Resolve(base, Get(ini, "Server", "Certificate"));
  c.private_key = Resolve(base, Get(ini, "Server", "PrivateKey"));
  c.ca = Resolve(base, Get(ini, "Server", "CaCertificate"));
  // Checked after Resolve, which passes empty names through unchanged, so an absent key still
  // shows up as empty here.
  if (c.certificate.empty() || c.private_key.empty() || c.ca.empty()) {
    *error = "[Server] needs Certificate, PrivateKey and CaCertificate";
    return false;
  }
  c.address = Get(ini, "Server", "Address", "127.0.0.1");
  long port = 0;
  // One long is reused for all three ports. Each port is range-checked before its narrowing cast,
  // so the cast never truncates; 0 is both allowed and the default.
  if (!GetNumber(ini, "Server", "TlsPort", 0, 0, 65535, &port)) {
    *error = "[Server] TlsPort is not a port number";
    return false;
  }
  c.tls_port = static_cast<uint16_t>(port);
  if (!GetNumber(ini, "Server", "FtpPort", 0, 0, 65535, &port)) {
    *error = "[Server] FtpPort is not a port number";
    return false;
  }
  c.ftp_port = static_cast<uint16_t>(port);
  if (!GetNumber(ini, "Server", "HttpsPort", 0, 0, 65535, &port)) {
    *error = "[Server] HttpsPort is not a port number";
    return false;
  }
  c.https_port = static_cast<uint16_t>(port);
  c.table_version = Get(ini, "Server", "TableVersion", "0000000001");
  // Only the length is checked; any 10 characters are accepted.
  if (c.table_version.size() != 10) {
    *error = "[Server] TableVersion must be exactly 10 characters";
    return false;
  }
  c.files_dir = Resolve(base, Get(ini, "Server", "FilesDir", "files"));
  // Normalised to end with '/', as temp_dir and a set signed_dir are below.
  if (!c.files_dir.empty() && c.files_dir.back() != '/') c.files_dir += '/';
  c.signed_dir = Get(ini, "Server", "SignedDir", "");
  // Only a non-empty SignedDir gets a slash; adding one to "" would turn the off setting into "/".
  if (!c.signed_dir.empty()) {
    c.signed_dir = Resolve(base, c.signed_dir);
    if (c.signed_dir.back() != '/') c.signed_dir += '/';
  }
  c.temp_dir = Resolve(base, Get(ini, "Server", "TempDir", "/tmp"));
  if (c.temp_dir.back() != '/') c.temp_dir += '/';
  c.log_file = Resolve(base, Get(ini, "Server", "LogFile"));
  long max_frame = 0;
  // The default is 64L << 20 = 67108864. The allowed range of 256 to 1073741824 fits uint32_t, so
  // the cast below is exact.
  if (!GetNumber(ini, "Server", "MaxFrame", 64L << 20, 256, 1L << 30, &max_frame)) {
    *error = "[Server] MaxFrame must be a number from 256 to 1073741824";
    return false;
  }
  c.max_frame = static_cast<uint32_t>(max_frame);

  std::list<CSimpleIniA::Entry> keys;
  // Each key is a gate user and its value that gate's password; the first entry with a bad length
  // fails the whole load.
  ini.GetAllKeys("Gates", keys);
  for (const auto& k : keys) {
    const std::string name = k.pItem;
    if (name.empty() || name.size() > 8) {
      *error = "[Gates] gate user names have 1 to 8 characters: " + name;
      return false;
    }
    const std::string password = Get(ini, "Gates", k.pItem);
    if (password.size() > 8) {
      *error = "[Gates] gate passwords have at most 8 characters: " + name;
      return false;
    }
    c.gates[name] = password;
  }
  keys.clear();
  ini.GetAllKeys("Users", keys);
  // Only key names are taken; values under [Users] are never read, so "X = 0" still accepts X.
  for (const auto& k : keys) c.users.emplace_back(k.pItem);
  keys.clear();
  ini.GetAllKeys("Hall", keys);
  // Each account's whole list is parsed; one malformed entry anywhere in it fails the load.
  for (const auto& k : keys) {
    std::vector<HallRight> rights;
    if (!ParseRights(Get(ini, "Hall", k.pItem), &rights)) {
      *error = std::string("[Hall] malformed rights of ") + k.pItem;
      return false;
    }
    c.hall[k.pItem] = std::move(rights);
  }

  SimBehaviour& b = c.behaviour;
  b.refuse_logon = GetSwitch(ini, "RefuseLogon");
  b.wrong_reply_type = GetSwitch(ini, "WrongReplyType");
  b.close_mid_frame = GetSwitch(ini, "CloseMidFrame");
  b.silent_mid_frame = GetSwitch(ini, "SilentMidFrame");
  b.bad_signature = GetSwitch(ini, "BadSignature");
  long delay = 0;
  if (!GetNumber(ini, "Behaviour", "DelayReplyMs", 0, 0, 600000, &delay)) {
    *error = "[Behaviour] DelayReplyMs must be 0 to 600000";
    return false;
  }
  b.delay_reply_ms = static_cast<int>(delay);
  const std::string zip = Get(ini, "Behaviour", "ForceZip", "0");
  if (zip != "0" && zip != "1" && zip != "2") {
    *error = "[Behaviour] ForceZip must be 0, 1 or 2";
    return false;
  }
  // Stored as 0 for size-based packing, otherwise as the character '1' or '2' itself, not the
  // number 1 or 2.
  b.force_zip = zip == "0" ? 0 : zip[0];
  const std::string sig = Get(ini, "Behaviour", "TransSigFlag", "0");
  if (sig != "0" && sig != "1") {
    *error = "[Behaviour] TransSigFlag must be 0 or 1";
    return false;
  }
  // Keeps the checked character '0' or '1' as it is.
  b.trans_sig_flag = sig[0];
  long refuse = 0;
  if (!GetNumber(ini, "Behaviour", "HallRefuse", 0, 0, 9999, &refuse)) {
    *error = "[Behaviour] HallRefuse must be a result code from 0 to 9999";
    return false;
  }
  b.hall_refuse = static_cast<int>(refuse);
  *config = std::move(c);
  return true;
}

// Returns a pointer to a string literal, valid for the whole run; callers must not free it.
const char* ConfigHelpText() {
  return R"(Configuration file (INI; names relative to the file's folder):
  [Server]
  Certificate   = server.pem   server certificate presented in every TLS handshake
  PrivateKey    = server.key   its private key (unencrypted PEM or DER); also signs replies
  CaCertificate = root.pem     root that every client certificate must chain to
  Address       = 127.0.0.1    address all three listeners bind to
  TlsPort / FtpPort / HttpsPort = 0   ports (0: chosen by the system; see the
                                      "listening" line); the options override them
  TableVersion  = 0000000001   10-character address-table version announced at logon
  FilesDir      = files        folder served by file download and fast FTP (uploads land here)
  TempDir       = /tmp         folder for frames of 2 MiB and more
  SignedDir     =              keep every signed message received: signed-N.dat (the
                               signed bytes: MSGTYPE, header, data) and signed-N.sig
  LogFile       =              log of what was received (also on standard error)
  MaxFrame      = 67108864     largest payload accepted; a larger frame ends the connection
  [Gates]       GATEUSER = password      gates (certificate commonName) and passwords (<= 8)
  [Users]       USERCODE = 1             client users accepted; "* = 1" accepts any
  [Hall]        ACCOUNT = DOMAIN/NAME/TYPE/KIND;...   business-hall accounts and rights
  [Behaviour]   fault switches, 0 or 1 unless noted:
  RefuseLogon   answer every logon "10"/"14" with result 'F'
  WrongReplyType  answer with MSGTYPE "99"
  CloseMidFrame   send half of each reply, then close the connection
  SilentMidFrame  send half of each reply, then go silent
  BadSignature    sign replies with a corrupted signature
  DelayReplyMs    wait this many milliseconds before every reply
  ForceZip        0: pack replies by size; 1 or 2: always send that ZipFlag form
  TransSigFlag    signature flag (0 or 1) handed out with transaction ids
  HallRefuse      0: business-hall requests are served; 1 to 9999: each is refused with
                  this result code and changes nothing
)";
}

}  // namespace veld::sim
