/*
 * Builds a gateway instance below an instance root, or changes one that already exists. It first
 * resolves the gate path and then checks three marker files to decide whether an instance exists.
 * It checks the options before reading or writing anything, then calls MakeNewInstance, or
 * ChangeInstance when --force is given. A new instance gets credentials that are either made here
 * (a test CA that issues a server certificate and a gateway certificate) or imported; it then gets
 * folders, the device folder with the certificates and the sealed key, the PIN file, the device
 * configuration, the address table, permission tables, samples and the registry file. A change
 * keeps the device, the way the key is kept and the certificate unless one is imported. Every
 * write goes through one Writer, which keeps the first failure and skips every write after it;
 * MakeInstance fills the InstanceLayout that NextSteps turns into instructions.
 */
#include "veldgate-setup/instance_setup.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/gate_pin.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/profile_file.h"
#include "platform/registry.h"
#include "qelt/cert_file.h"
#include "qelt/qelt.h"
#include "veldgate-setup/test_ca.h"

namespace veld::setup {
namespace {

namespace files = platform::gate_files;

// Seconds in a day. All validity bounds are seconds from time(), so 10 * 365 * kDay is 315360000
// seconds.
constexpr int64_t kDay = 86400;
// Sealed under the padded PIN into the PIN file of a new instance. A change tests the PIN it is
// given against that file with CheckPinFile before it writes anything.
constexpr char kPinText[] = "VELDBASE GATE!";
// The address table's file name in the config folder. The same name is stored as the AddressFile
// registry value.
constexpr char kAddressFile[] = "address.conf";
constexpr char kServiceCatalogFile[] = "ServiceCatalog";  // in Public/Config/
// Below the gate path. The sample library goes directly into it, and its certificate into a
// subfolder named after the device number, e.g. localpub/device/3/ for --dev-num 3.
constexpr char kSampleDeviceDir[] = "localpub/device/";
constexpr unsigned kGatewayKeyBits = 1024;  // what the signature format needs
// The test CA's key, made only when the credentials are not imported.
constexpr unsigned kCaKeyBits = 2048;

// The credentials the instance is made with.
struct Credentials {
  // Set by both MakeCredentials and ImportCredentials. WriteCredentials writes roots.front() as
  // root.der and every root into root.pem.
  qelt::X509Ptr gate_cert;
  qelt::EvpPkeyPtr gate_key;
  std::vector<qelt::X509Ptr> roots;  // the first one is written as root.der
  qelt::X509Ptr ca_cert;             // null on an import
  // Like ca_cert, the CA key and the server certificate and key stay null on an import.
  // MakeNewInstance writes the simulator and CA files only when not importing.
  qelt::EvpPkeyPtr ca_key;
  qelt::X509Ptr server_cert;
  qelt::EvpPkeyPtr server_key;
  // On an import this is the certificate's user with trailing spaces removed; for made credentials
  // it is the option as given.
  std::string gate_user;
};

// The format attribute lets the compiler check the arguments against the printf-style format.
void Progress(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Progress(FILE* out, const char* format, ...) {
  // A null stream silences every progress message.
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  // Each message gets its own line and is flushed at once, so progress up to a failing step is
  // already visible.
  fputc('\n', out);
  fflush(out);
}

// Cuts or pads with spaces to exactly 8 characters. This is the form the PIN is sealed under and
// the form in which a gate user is compared with a certificate's user field: "gw01" gives "gw01
// ", and "ABCDEFGHIJ" gives "ABCDEFGH".
std::string Padded8(const std::string& text) {
  std::string padded = text.substr(0, 8);
  padded.resize(8, ' ');
  return padded;
}

std::string RandomHex(size_t digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<unsigned char> bytes(digits);
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string out;
  // Each random byte gives one upper-case hex digit from its low four bits, so the output has
  // exactly `digits` characters.
  for (unsigned char b : bytes) out += kHex[b & 0x0f];
  return out;
}

// GatePort+2 is also tested with this, so a gate port of 65534 is refused because 65536 falls
// outside the range.
bool PortValid(int port) { return port > 0 && port < 65536; }

// True only when the option appeared on the command line, not when it holds its default; a change
// acts only on given options.
bool Given(const SetupOptions& o, const char* option) { return o.given.count(option) > 0; }

// Checks what can be checked before anything is read or written. "" when fine. A change
// of an existing instance takes the gate user from its certificate.
std::string RefusedOption(const SetupOptions& o, bool changing) {
  // Any one import path counts as an import. Giving only some of the three is refused, so made and
  // imported parts are never mixed.
  bool importing = !o.import_cert.empty() || !o.import_key.empty() || !o.import_root.empty();
  if (importing && (o.import_cert.empty() || o.import_key.empty() || o.import_root.empty())) {
    return "an import needs the certificate, its key and the root certificate";
  }
  // A change without an import reads the user from the existing certificate, so only a new
  // instance with made credentials needs it.
  if (!importing && !changing && o.gate_user.empty()) return "the gate user is required";
  if (o.gate_user.size() > 8) return "the gate user has at most 8 characters";
  // The PIN is later padded by Padded8, so lengths above 8 are refused rather than cut.
  if (o.pin.empty() || o.pin.size() > 8) return "the PIN has 1 to 8 characters";
  // The device name becomes a folder name and a profile section name, hence no separators,
  // brackets, '=' or the dot folders.
  if (o.device.empty() || o.device.size() > 39 ||
      o.device.find_first_of("/\\[]=") != std::string::npos || o.device == "." ||
      o.device == "..") {
    return "the device name has 1 to 39 characters and no / \\ [ ] =";
  }
  if (o.cert_kind != 0 && o.cert_kind != 1) return "the certificate kind is 0 or 1";
  // Length decides the kind: 16 or more characters is kind 1, fewer is kind 0. For example, 20
  // characters with kind 1 passes, and 10 characters with kind 1 is refused.
  if (!o.cert_id.empty() &&
      (o.cert_id.size() > 39 || (o.cert_id.size() >= 16 ? 1 : 0) != o.cert_kind)) {
    return "the identification text must fit the kind: 16 to 39 characters for kind 1, "
           "fewer than 16 for kind 0";
  }
  // Zero means unset, so the order is checked only when both bounds are given.
  if (o.not_before != 0 && o.not_after != 0 && o.not_after < o.not_before) {
    return "the certificate would end before it begins";
  }
  if (o.valid_days <= 0) return "the validity is at least one day";
  if (o.key_in_device && o.device_password.empty()) {
    return "a key held in the device needs the device password";
  }
  if (o.device_password.size() > 8) return "the device password has at most 8 characters";
  // An empty library path means the tool has no sample device library to install.
  if (o.sample_device && o.sample_device_lib.empty()) {
    return "the sample device library was not built with this tool";
  }
  if (!PortValid(o.gate_port) || !PortValid(o.gate_port + 2) || !PortValid(o.fast_ftp_port) ||
      !PortValid(o.server_port) || !PortValid(o.server_ftp_port)) {
    return "ports are 1 to 65535 (the gateway uses GatePort to GatePort+2)";
  }
  if (o.net_type < 0 || o.net_type > 3) return "the network type is 0 to 3";
  if (o.dev_num < 0) return "the device number is not negative";
  return "";
}

// Makes a test PKI: a CA, a server certificate for the simulator and the gateway certificate, both
// signed by the CA. Returns 1, or 0 with `error` set and `c` possibly partly filled.
int MakeCredentials(const SetupOptions& o, FILE* progress, Credentials* c, std::string* error) {
  const int64_t now = time(nullptr);
  c->ca_key = NewRsaKey(kCaKeyBits);
  c->server_key = NewRsaKey(kGatewayKeyBits);
  c->gate_key = NewRsaKey(kGatewayKeyBits);
  if (!c->ca_key || !c->server_key || !c->gate_key) {
    *error = "cannot make RSA keys";
    return 0;
  }
  // Validity starts one day before now, so a clock slightly behind still accepts the certificates.
  // The CA lasts 20 years and the server certificate 10.
  CertRequest ca{"VeldGate Test Root CA", "", now - kDay, now + 20 * 365 * kDay, true, false};
  c->ca_cert = IssueCertificate(ca, c->ca_key.get(), nullptr, nullptr);
  CertRequest server{"kestra-sim", "", now - kDay, now + 10 * 365 * kDay, false, true};
  // Issuing is skipped without a CA, so that one combined check below reports the failure together
  // with the OpenSSL error queue.
  if (c->ca_cert) {
    c->server_cert =
        IssueCertificate(server, c->server_key.get(), c->ca_cert.get(), c->ca_key.get());
  }
  std::string id = o.cert_id;
  // Without --cert-id, one is made to fit the kind: "VG" plus 16 hex digits is 18 characters (kind
  // 1), and "VG" plus 8 is 10 characters (kind 0).
  if (id.empty()) id = "VG" + RandomHex(o.cert_kind == 1 ? 16 : 8);
  CertRequest gate{o.gate_user,
                   id,
                   o.not_before != 0 ? o.not_before : now - kDay,
                   o.not_after != 0 ? o.not_after : now + o.valid_days * kDay,
                   false,
                   false};
  if (c->ca_cert) {
    c->gate_cert = IssueCertificate(gate, c->gate_key.get(), c->ca_cert.get(), c->ca_key.get());
  }
  if (!c->ca_cert || !c->server_cert || !c->gate_cert) {
    *error = "cannot make the certificates: " + qelt::DrainOpensslErrors();
    return 0;
  }
  // The roots list owns a separate copy of the CA certificate, because ca_cert is kept and written
  // on its own as well.
  c->roots.push_back(qelt::X509Ptr(X509_dup(c->ca_cert.get())));
  c->gate_user = o.gate_user;
  Progress(progress,
           "made a test CA, a server certificate and a gateway certificate for %s "
           "(kind %d, identification %s)",
           o.gate_user.c_str(), o.cert_kind, id.c_str());
  return 1;
}

// Loads an existing certificate, its key and a root bundle, and checks that they fit together
// before anything is written. Returns 1, or 0 with `error` set.
int ImportCredentials(const SetupOptions& o, FILE* progress, Credentials* c, std::string* error) {
  c->gate_cert = qelt::LoadCertificateFile(o.import_cert);
  if (!c->gate_cert) {
    *error = "cannot read a certificate from " + o.import_cert;
    return 0;
  }
  c->gate_key = ReadPrivateKey(o.import_key, o.import_key_password);
  if (!c->gate_key) {
    *error = "cannot read a private key from " + o.import_key;
    return 0;
  }
  if (RsaBits(c->gate_key.get()) != static_cast<int>(kGatewayKeyBits)) {
    *error = "the gateway key must be a 1024-bit RSA key";
    return 0;
  }
  // A failed pairing check leaves entries on the OpenSSL error queue. They are drained so they do
  // not appear in a later error text.
  if (X509_check_private_key(c->gate_cert.get(), c->gate_key.get()) != 1) {
    qelt::DrainOpensslErrors();
    *error = "the private key does not belong to the certificate";
    return 0;
  }
  if (!qelt::LoadCertificateBundle(o.import_root, &c->roots)) {
    *error = "cannot read a root certificate from " + o.import_root;
    return 0;
  }
  qelt::CertInfo info;
  if (qelt::QELT_GetCertInfoEx(c->gate_cert.get(), &info) != qelt::kQeltOk) {
    *error = "the certificate lacks a commonName";
    return 0;
  }
  // The user field is taken at its full fixed width, padding included, which is why the option is
  // compared after Padded8.
  std::string user(info.cert_user, sizeof info.cert_user);
  if (!o.gate_user.empty() && Padded8(o.gate_user) != user) {
    *error = "the certificate belongs to gate user \"" + user + "\", not \"" + o.gate_user + "\"";
    return 0;
  }
  // Trailing spaces are removed. An all-space field becomes empty, because npos + 1 is 0.
  user.erase(user.find_last_not_of(' ') + 1);
  c->gate_user = user;
  // The kind shown follows RefusedOption's rule: an identification of 16 or more characters is
  // kind 1.
  Progress(progress, "imported the gateway certificate of %s (kind %d)", user.c_str(),
           strnlen(info.id_text, sizeof info.id_text) >= 16 ? 1 : 0);
  return 1;
}

// The bytes of `plain` in the password format under `password`.
std::string Seal(const std::string& password, const std::string& plain) {
  // The output buffer gets 48 bytes beyond the plain size; out_len returns the length actually
  // produced.
  std::string out(plain.size() + 48, '\0');
  uint32_t out_len = static_cast<uint32_t>(out.size());
  if (qelt::QELT_PasswordEncrypt(password, plain.data(), static_cast<uint32_t>(plain.size()),
                                 out.data(), &out_len) != qelt::kQeltOk) {
    // An empty result marks failure. Writer::File refuses empty content by default, so a failed
    // seal stops the run.
    return "";
  }
  out.resize(out_len);
  return out;
}

// Writes files and profile entries, remembering the first failure.
class Writer {
 public:
  // Only the pointer is kept, so the caller's string must outlive the Writer.
  explicit Writer(std::string* error) : error_(error) {}
  bool ok() const { return ok_; }

  // An empty `data` is refused unless `may_be_empty`: it is what a failed encoding gives.
  void File(const std::string& path, const std::string& data, unsigned mode = 0644,
            bool may_be_empty = false) {
    // After the first failure every later write is skipped, so nothing is written past a failure.
    if (!ok_) return;
    std::string why;
    if (data.empty() && !may_be_empty) return Fail("cannot make the content of " + path);
    if (!platform::WriteFileAtomically(path, data, mode, &why)) Fail(path + ": " + why);
  }
  void Profile(const std::string& path, const char* section, const char* key,
               const std::string& value) {
    if (!ok_) return;
    // The parent folder is made first, so an entry can go into a file whose folder does not exist
    // yet.
    size_t slash = path.rfind('/');
    platform::MakeDirs(path.substr(0, slash));
    if (!platform::WriteProfileString(section, key, value.c_str(), path)) {
      Fail("cannot write " + std::string(section) + "/" + key + " to " + path);
    }
  }
  void Dir(const std::string& path) {
    if (ok_ && !platform::MakeDirs(path)) Fail("cannot make the folder " + path);
  }
  // The first message is kept. Later failures only keep ok_ false; callers also use this method
  // for failures that are not writes.
  void Fail(const std::string& why) {
    if (ok_) *error_ = why;
    ok_ = false;
  }

 private:
  std::string* error_;
  bool ok_ = true;
};

// The registry values. A change writes only the values of the options given, and the
// values the file lacks; a new instance writes them all.
void WriteRegistry(Writer& w, const SetupOptions& o, const std::string& reg_path,
                   const std::string& gate_path, bool changing) {
  if (!w.ok()) return;
  std::unique_ptr<platform::RegistryKey> key = platform::NewRegFileRegistry(reg_path)->CreateKey();
  if (!key) return w.Fail("cannot open the registry file " + reg_path);
  // On a new instance every value is written. On a change, a value is written only when its option
  // was given or the value is missing, so values with a null option are written only when missing.
  auto wanted = [&](const char* name, const char* option) {
    // A query with a null type and a null buffer only tests whether the value exists.
    uint32_t size = 0;
    return !changing || (option != nullptr && Given(o, option)) ||
           key->QueryValue(name, nullptr, nullptr, &size) != platform::RegStatus::kOk;
  };
  auto dword = [&](const char* name, const char* option, int value) {
    if (wanted(name, option) &&
        key->SetDword(name, static_cast<uint32_t>(value)) != platform::RegStatus::kOk) {
      w.Fail(std::string("cannot store ") + name + " in " + reg_path);
    }
  };
  auto text = [&](const char* name, const char* option, const std::string& value) {
    if (wanted(name, option) && key->SetString(name, value) != platform::RegStatus::kOk) {
      w.Fail(std::string("cannot store ") + name + " in " + reg_path);
    }
  };
  // A later --force run without --gate-path finds the instance through this value.
  text("GatePath", "gate-path", gate_path);
  dword("GatePort", "gate-port", o.gate_port);
  dword("FastFTPPort", "fast-ftp-port", o.fast_ftp_port);
  text("ListenAddress", "listen-address", o.listen_address);
  text("KestraIp", "server-host", o.server_host);
  dword("KestraPort", "server-port", o.server_port);
  dword("NetType", "net-type", o.net_type);
  text("AddressFile", nullptr, kAddressFile);
  // These fixed values have no option; a change leaves any existing ones as they are.
  dword("ProxyType", nullptr, 0);
  dword("SslType", nullptr, 0);
  dword("ResetTime", nullptr, 360000);
  dword("DisConnectTime", nullptr, 30);
  dword("NoUserTime", nullptr, 300);
  text("DialUpName", nullptr, "GateDialup");
  text("ExtFtpRight", "ext-ftp-right", o.ext_ftp_right ? "1" : "0");
}

// A text value of the registry file, or "" when it has none.
std::string RegistryText(const std::string& reg_path, const char* name) {
  // A missing file gives "" before any registry object is made.
  if (!platform::FileExists(reg_path)) return "";
  std::unique_ptr<platform::RegistryKey> key = platform::NewRegFileRegistry(reg_path)->CreateKey();
  char value[512] = "";
  // One byte is held back, so the zero-filled buffer stays terminated even when the value fills
  // the rest.
  uint32_t size = sizeof value - 1;
  if (!key || key->QueryValue(name, nullptr, value, &size) != platform::RegStatus::kOk) return "";
  return value;
}

// A number of the registry file, or `def` when it has none.
int RegistryDword(const std::string& reg_path, const char* name, int def) {
  std::unique_ptr<platform::RegistryKey> key = platform::NewRegFileRegistry(reg_path)->CreateKey();
  uint32_t value = 0;
  uint32_t size = sizeof value;
  // Starts as kString, so a value that is not reported as a DWORD falls back to `def`, as does a
  // missing value.
  platform::RegType type = platform::RegType::kString;
  if (!key || key->QueryValue(name, &type, &value, &size) != platform::RegStatus::kOk ||
      type != platform::RegType::kDword) {
    return def;
  }
  return static_cast<int>(value);
}

// The samples an administrator fills in, written only when missing: the business-hall
// rights and the service catalogue (format in docs/instance-setup.md).
constexpr char kYytqxSample[] =
    "; Business-hall rights: the services whose requests go to the business hall.\n"
    "; NUMBER is the number of sections yytqx_1 .. yytqx_NUMBER, each one service:\n"
    ";   domain  ServiceDomain (at most 16 characters)\n"
    ";   name    ServiceName (at most 16 characters)\n"
    ";   type    ServiceType (2 characters)\n"
    ";   cs      kind of the right (its first character counts)\n"
    ";   desc    a description\n"
    "; Example: raise NUMBER to 1 and remove the ';' before the five lines.\n"
    "; [yytqx_1]\n"
    "; domain=WSYYT\n"
    "; name=QUERY\n"
    "; type=01\n"
    "; cs=1\n"
    "; desc=business-hall query\n"
    "[yytqx]\n"
    "NUMBER=0\n";
constexpr char kServiceCatalogSample[] =
    "; The service catalogue: the services the gateway lists to its operators.\n"
    "; Number is the number of sections Service_1 .. Service_Number, each one service:\n"
    ";   Domain       ServiceDomain (at most 16 characters)\n"
    ";   Name         ServiceName (at most 16 characters)\n"
    ";   Type         ServiceType (2 characters)\n"
    ";   Description  a description (at most 60 characters)\n"
    ";   Flag         one character\n"
    "; Example: raise Number to 1 and remove the ';' before the six lines.\n"
    "; [Service_1]\n"
    "; Domain=BANK\n"
    "; Name=QUOTE\n"
    "; Type=01\n"
    "; Description=quotes\n"
    "; Flag=1\n"
    "[Services]\n"
    "Number=0\n";

// A sample is written only when its file is absent, so a copy an administrator has edited is never
// replaced.
void WriteSamples(Writer& w, const std::string& gate_path, FILE* progress) {
  const std::string folder = gate_path + files::kConfigDir;
  const struct {
    const char* name;
    const char* text;
  } samples[] = {{files::kHallRightsFile, kYytqxSample},
                 {kServiceCatalogFile, kServiceCatalogSample}};
  for (const auto& sample : samples) {
    const std::string path = folder + sample.name;
    if (platform::FileExists(path)) continue;
    w.File(path, sample.text);
    if (w.ok()) Progress(progress, "wrote the sample %s", path.c_str());
  }
}

// Permission tables start empty; tables already there are kept.
void WriteMissingTables(Writer& w, const std::string& gate_path, FILE* progress) {
  for (const char* table : kPermissionTables) {
    const std::string path = gate_path + files::kDataDir + table;
    // Each missing table is made as an empty 0600 file; empty content is allowed here through
    // may_be_empty.
    if (!platform::FileExists(path)) w.File(path, "", 0600, true);
  }
  if (w.ok()) {
    Progress(progress, "made the permission tables in %s%s", gate_path.c_str(), files::kDataDir);
  }
}

// The address table for the server host and ports of `o`.
void WriteAddressTable(Writer& w, const std::string& host, int port, int ftp_port,
                       const std::string& path) {
  // Entries are "host/port". For host srv, port 7000 and FTP port 7001, the Client, Client_new and
  // Server sections get srv/7000 and FastFTP gets srv/7001.
  const std::string client = host + "/" + std::to_string(port);
  const std::string ftp = host + "/" + std::to_string(ftp_port);
  // Every network type gets the same single address: 16 sections, each with NUMBER=1 and s1.
  for (const char* net : {"DDN", "dialup", "SDH", "Internet"}) {
    for (const char* purpose : {"Client", "Client_new", "Server", "FastFTP"}) {
      std::string section = std::string(net) + purpose;
      w.Profile(path, section.c_str(), "NUMBER", "1");
      w.Profile(path, section.c_str(), "s1", strcmp(purpose, "FastFTP") == 0 ? ftp : client);
    }
  }
}

// The business-hall servers of `servers` in the WSYYT sections of every network type.
void WriteHallServers(Writer& w, const std::vector<std::string>& servers, const std::string& path) {
  for (const char* net : {"DDN", "dialup", "SDH", "Internet"}) {
    const std::string section = std::string("WSYYT_") + net + "Client";
    // Each WSYYT_<net>Client section lists the servers as s1 .. sN, with NUMBER = N.
    w.Profile(path, section.c_str(), "NUMBER", std::to_string(servers.size()));
    for (size_t i = 0; i < servers.size(); ++i) {
      w.Profile(path, section.c_str(), ("s" + std::to_string(i + 1)).c_str(), servers[i]);
    }
  }
}

// Writes the certificates and the sealed key of `c` into the device folder: the key
// under `pin` in signkey.der, or under the device password in localpub/DEVICE.key.
void WriteCredentials(Writer& w, const SetupOptions& o, const Credentials& c,
                      const std::string& gate_path, const std::string& device_dir,
                      const std::string& device, bool key_in_device, const std::string& pin) {
  // An empty encoding makes File fail, so a certificate that cannot be encoded stops the run.
  w.File(device_dir + "signcert.der", CertDer(c.gate_cert.get()));
  w.File(device_dir + "root.der", CertDer(c.roots.front().get()));
  std::string roots_pem;
  for (const auto& root : c.roots) roots_pem += CertPem(root.get());
  w.File(device_dir + "root.pem", roots_pem);
  // The key exists as unencrypted PKCS#8 DER only in memory and is sealed before it is written.
  std::string key_der = KeyPkcs8Der(c.gate_key.get());
  if (key_in_device) {
    w.File(gate_path + "localpub/" + device + ".key", Seal(o.device_password, key_der), 0600);
  } else {
    w.File(device_dir + kKeyFileName, Seal(pin, key_der), 0600);
  }
  // The plain key bytes are wiped once both seal calls are done.
  OPENSSL_cleanse(key_der.data(), key_der.size());
}

// Installs the sample device library with `cert_der` in its device folder; returns the
// DevLib to name.
std::string InstallSampleDevice(Writer& w, const SetupOptions& o, const std::string& gate_path,
                                const std::string& cert_der) {
  const std::string folder = gate_path + kSampleDeviceDir;
  // The library keeps its file name: everything after the last '/' is taken, and a path without
  // '/' is used whole because npos + 1 is 0.
  const std::string lib_name = o.sample_device_lib.substr(o.sample_device_lib.rfind('/') + 1);
  std::string lib;
  // Libraries over 64 MiB are not read. After a failure here the Writer skips the writes below,
  // but the returned DevLib path is still formed.
  if (!platform::ReadWholeFile(o.sample_device_lib, &lib, 64u << 20)) {
    w.Fail("cannot read the sample device library " + o.sample_device_lib);
  }
  w.File(folder + lib_name, lib, 0755);
  const std::string device = folder + std::to_string(o.dev_num) + "/";
  w.File(device + "signcert.der", cert_der);
  if (!o.device_password.empty()) w.File(device + "password", o.device_password, 0600);
  return folder + lib_name;
}

}  // namespace

namespace {

// A new instance below an instance root where none exists.
int MakeNewInstance(const SetupOptions& o, FILE* progress, InstanceLayout* layout,
                    std::string* error) {
  // An import is judged by the certificate path alone; RefusedOption has already required all
  // three import paths together.
  const bool importing = !o.import_cert.empty();
  const std::string& gate_path = layout->gate_path;
  Credentials c;
  if ((importing ? ImportCredentials(o, progress, &c, error)
                 : MakeCredentials(o, progress, &c, error)) != 1) {
    return 0;
  }
  layout->gate_user = c.gate_user;

  Writer w(error);
  // The empty entry makes the gate path itself; the others are its subfolders.
  for (const char* dir : {"", files::kLogDir, files::kDataDir, files::kConfigDir,
                          files::kGateLogDir, files::kTempDir, "localpub/"}) {
    w.Dir(gate_path + dir);
  }
  w.Dir(layout->device_dir);

  // Certificates, the root in both encodings (kind 1 reads the DER, kind 0 the PEM), and
  // the private key sealed under the PIN (key file) or the device password (device).
  const std::string pin = Padded8(o.pin);
  // The key and the PIN file are sealed under the padded 8-character PIN, so a later change must
  // pad the PIN the same way before CheckPinFile.
  WriteCredentials(w, o, c, gate_path, layout->device_dir, o.device, o.key_in_device, pin);
  // The PIN file is written even when the key lives in the device, because a later change checks
  // the PIN against it.
  w.File(gate_path + files::kPinFile, Seal(pin, kPinText), 0600);
  if (w.ok()) {
    Progress(progress, "wrote %s with the certificate, the roots and the %s",
             layout->device_dir.c_str(),
             o.key_in_device ? "device key" : "key file sealed under the PIN");
    Progress(progress, "wrote the PIN file %s%s", gate_path.c_str(), files::kPinFile);
  }

  // The device configuration, with the sample device library when asked for.
  const std::string conf = DeviceConfPath(gate_path);
  std::string dev_lib = o.device_lib;
  // With the sample device, the installed library's path replaces --device-lib.
  if (o.sample_device) dev_lib = InstallSampleDevice(w, o, gate_path, CertDer(c.gate_cert.get()));
  w.Profile(conf, "Default", "device", o.device);
  // ChangeInstance reads this entry, with 1 as the default, to learn whether the key is kept in a
  // file or in the device.
  w.Profile(conf, o.device.c_str(), "PriKeyFromFile", o.key_in_device ? "0" : "1");
  // Saving certificates is enabled only when a device library is named.
  w.Profile(conf, o.device.c_str(), "SaveCertEnabled", dev_lib.empty() ? "0" : "1");
  w.Profile(conf, o.device.c_str(), "DevLib", dev_lib);
  w.Profile(conf, o.device.c_str(), "DevNum", std::to_string(o.dev_num));
  // KeyFile names, relative to localpub/, the sealed key that WriteCredentials wrote there.
  if (o.key_in_device) w.Profile(conf, o.device.c_str(), "KeyFile", o.device + ".key");
  if (w.ok()) Progress(progress, "wrote the device configuration %s", conf.c_str());

  const std::string address_table = gate_path + files::kConfigDir + kAddressFile;
  WriteAddressTable(w, o.server_host, o.server_port, o.server_ftp_port, address_table);
  if (w.ok()) Progress(progress, "wrote the address table %s", address_table.c_str());
  if (!o.hall_servers.empty()) WriteHallServers(w, o.hall_servers, address_table);
  WriteMissingTables(w, gate_path, progress);
  WriteSamples(w, gate_path, progress);

  // The simulator's certificate and key, and the CA that can issue more.
  if (!importing) {
    // Only made credentials have a server key and a CA key. On an import these are null, and
    // MakeInstance leaves sim_dir and ca_dir empty.
    w.File(layout->sim_dir + "server.pem", CertPem(c.server_cert.get()));
    w.File(layout->sim_dir + "server.key", KeyPem(c.server_key.get()), 0600);
    w.File(layout->sim_dir + "root.pem", CertPem(c.ca_cert.get()));
    w.File(layout->ca_dir + "ca.pem", CertPem(c.ca_cert.get()));
    w.File(layout->ca_dir + "ca.key", KeyPem(c.ca_key.get()), 0600);
    if (w.ok()) {
      Progress(progress, "wrote the simulator's certificate and key to %s",
               layout->sim_dir.c_str());
    }
  }

  // Written last and with changing false, so every registry value is set.
  WriteRegistry(w, o, layout->registry_file, gate_path, false);
  if (w.ok()) Progress(progress, "wrote the registry file %s", layout->registry_file.c_str());
  return w.ok() ? 1 : 0;
}

// The options that make a certificate: an existing instance keeps its own unless one is
// imported.
constexpr const char* kCertificateOptions[] = {"cert-kind", "cert-id", "valid-days", "not-before",
                                               "not-after"};

// A change of the instance that exists below the root: see MakeInstance.
int ChangeInstance(const SetupOptions& o, FILE* progress, InstanceLayout* layout,
                   std::string* error) {
  const bool importing = !o.import_cert.empty();
  const std::string& gate_path = layout->gate_path;
  const std::string conf = DeviceConfPath(gate_path);
  // Forty bytes hold the longest device name RefusedOption allows (39) plus its terminator.
  char device[40] = "";
  platform::GetProfileString("Default", "device", "", device, sizeof device, conf);
  // The device comes from the instance's configuration; --device only matters when given, and must
  // then match.
  if (device[0] == '\0') {
    *error = "the instance below " + o.root + " names no crypto device in " + conf;
    return 0;
  }
  if (Given(o, "device") && o.device != device) {
    *error = std::string("the instance uses the device ") + device + "; its device is kept";
    return 0;
  }
  const bool key_in_device = platform::GetProfileInt(device, "PriKeyFromFile", 1, conf) == 0;
  // Only asking for a device key against a file-kept key is refused. An instance with a device key
  // keeps it whether or not the option is given.
  if (Given(o, "key-in-device") && !key_in_device) {
    *error = "the instance keeps its key in a file; the way the key is kept is kept";
    return 0;
  }
  // The PIN must be the instance's: the key file and the tables are sealed under it.
  const std::string pin = Padded8(o.pin);
  // Checked before anything is written, so a wrong PIN leaves the instance untouched.
  if (CheckPinFile(gate_path, pin) != kPinOk) {
    *error = "the PIN does not open " + PinFilePath(gate_path) +
             " (the gateway's PIN service changes the PIN of a running instance)";
    return 0;
  }
  // Replaces the device folder that MakeInstance built from --device with the configured device's
  // folder.
  layout->device_dir = DeviceFilePath(gate_path, device, "");
  const platform::InstancePaths paths(o.root);
  // The simulator and CA folders are reported only when their files exist, so NextSteps mentions
  // the simulator only then.
  layout->sim_dir = platform::FileExists(paths.Below("etc/kestra-sim/server.pem"))
                        ? paths.Below("etc/kestra-sim/")
                        : "";
  layout->ca_dir = platform::FileExists(paths.Below("etc/veldgate-ca/ca.pem"))
                       ? paths.Below("etc/veldgate-ca/")
                       : "";

  Credentials c;
  if (importing) {
    // An imported key for an instance with a device key is sealed under the device password, so
    // the password must be given.
    if (key_in_device && o.device_password.empty()) {
      *error = "the instance keeps its key in the device: the device password is needed";
      return 0;
    }
    if (ImportCredentials(o, progress, &c, error) != 1) return 0;
    layout->gate_user = c.gate_user;
  } else {
    // Without an import the certificate stays, so options that would shape a new certificate are
    // refused rather than ignored.
    for (const char* option : kCertificateOptions) {
      if (Given(o, option)) {
        *error = std::string("an existing instance keeps its certificate: --") + option +
                 " needs --import-cert or a new instance";
        return 0;
      }
    }
    qelt::CertInfo info;
    // The gate user comes from the kept certificate; a given --gate-user must match it in its
    // padded form.
    if (qelt::QELT_GetCertInfo(layout->device_dir + "signcert.der", 0, &info) != qelt::kQeltOk) {
      *error = "cannot read the instance's certificate " + layout->device_dir + "signcert.der";
      return 0;
    }
    std::string user(info.cert_user, sizeof info.cert_user);
    if (!o.gate_user.empty() && Padded8(o.gate_user) != user) {
      *error = "the instance's certificate belongs to gate user \"" + user + "\", not \"" +
               o.gate_user + "\"";
      return 0;
    }
    user.erase(user.find_last_not_of(' ') + 1);
    layout->gate_user = user;
  }

  Writer w(error);
  for (const char* dir : {"", files::kLogDir, files::kDataDir, files::kConfigDir,
                          files::kGateLogDir, files::kTempDir, "localpub/"}) {
    w.Dir(gate_path + dir);
  }
  if (importing) {
    // The imported credentials use the instance's device, its way of keeping the key and the PIN
    // already checked.
    WriteCredentials(w, o, c, gate_path, layout->device_dir, device, key_in_device, pin);
    if (w.ok())
      Progress(progress, "wrote the imported certificate and key to %s",
               layout->device_dir.c_str());
  } else {
    Progress(progress, "kept the certificates, keys and PIN of the instance below %s",
             o.root.c_str());
  }

  // The device library entries change only when one of their options was given.
  if (Given(o, "sample-device") || Given(o, "device-lib")) {
    std::string dev_lib = o.device_lib;
    if (o.sample_device) {
      std::string cert_der;
      // The sample device gets the certificate now in the device folder, which is the imported one
      // if one was written above.
      platform::ReadWholeFile(layout->device_dir + "signcert.der", &cert_der, 1u << 20);
      dev_lib = InstallSampleDevice(w, o, gate_path, cert_der);
    }
    w.Profile(conf, device, "SaveCertEnabled", dev_lib.empty() ? "0" : "1");
    w.Profile(conf, device, "DevLib", dev_lib);
  }
  if (Given(o, "dev-num")) w.Profile(conf, device, "DevNum", std::to_string(o.dev_num));

  // The address table: what is not given comes from the registry and the table itself.
  const std::string address_table = gate_path + files::kConfigDir + kAddressFile;
  // The table is rewritten when a server option is given or the table is missing. Values not given
  // come from its InternetClient and InternetFastFTP entries; for example, s1=srv/7000 gives host
  // srv and port 7000. Without those entries, the option values stand.
  if (Given(o, "server-host") || Given(o, "server-port") || Given(o, "server-ftp-port") ||
      !platform::FileExists(address_table)) {
    char entry[300] = "";
    std::string host = o.server_host;
    int port = o.server_port;
    int ftp_port = o.server_ftp_port;
    platform::GetProfileString("InternetClient", "s1", "", entry, sizeof entry, address_table);
    const std::string client(entry);
    platform::GetProfileString("InternetFastFTP", "s1", "", entry, sizeof entry, address_table);
    const std::string ftp(entry);
    if (!Given(o, "server-host") && client.find('/') != std::string::npos) {
      host = client.substr(0, client.find('/'));
    }
    if (!Given(o, "server-port") && client.find('/') != std::string::npos) {
      // atoi reads the digits after the first '/' and gives 0 when none follow.
      port = atoi(client.c_str() + client.find('/') + 1);
    }
    if (!Given(o, "server-ftp-port") && ftp.find('/') != std::string::npos) {
      ftp_port = atoi(ftp.c_str() + ftp.find('/') + 1);
    }
    WriteAddressTable(w, host, port, ftp_port, address_table);
    if (w.ok()) Progress(progress, "wrote the address table %s", address_table.c_str());
  }
  if (!o.hall_servers.empty()) {
    WriteHallServers(w, o.hall_servers, address_table);
    if (w.ok()) Progress(progress, "wrote the business-hall servers to %s", address_table.c_str());
  }
  WriteMissingTables(w, gate_path, progress);
  WriteSamples(w, gate_path, progress);
  // With changing true, only given options and values the file lacks are written.
  WriteRegistry(w, o, layout->registry_file, gate_path, true);
  if (!w.ok()) return 0;
  Progress(progress, "updated the registry file %s", layout->registry_file.c_str());
  // After a successful write, the layout reports what the registry now holds, with the option
  // values as fallbacks.
  layout->gate_port = RegistryDword(layout->registry_file, "GatePort", o.gate_port);
  layout->listen_address = RegistryText(layout->registry_file, "ListenAddress");
  layout->server_host = RegistryText(layout->registry_file, "KestraIp");
  layout->server_port = RegistryDword(layout->registry_file, "KestraPort", o.server_port);
  return 1;
}

}  // namespace

// Returns 1 with `layout` filled, or 0 with `error` set; `progress` may be null.
int MakeInstance(const SetupOptions& o, FILE* progress, InstanceLayout* layout,
                 std::string* error) {
  const platform::InstancePaths paths(o.root);
  const std::string registry_file = paths.RegistryFile();
  // A change finds the instance where its registry says it is.
  std::string gate_path = o.gate_path;
  // With --force and no --gate-path, the registry's GatePath names the instance to change;
  // otherwise the default path is used.
  if (gate_path.empty() && o.force) gate_path = RegistryText(registry_file, "GatePath");
  if (gate_path.empty()) gate_path = paths.DefaultGatePath();
  // Paths below are joined by concatenation, so a trailing slash is ensured.
  if (gate_path.back() != '/') gate_path += '/';
  const std::string device_dir = gate_path + files::kSslDir + o.device + "/";
  // Any one of the registry file, the PIN file or the device certificate counts as an existing
  // instance.
  const bool exists = platform::FileExists(registry_file) ||
                      platform::FileExists(gate_path + files::kPinFile) ||
                      platform::FileExists(device_dir + "signcert.der");
  // Options are checked before an existing instance is refused, so a bad option is reported first.
  // changing is true only for an existing instance with --force.
  const std::string refused = RefusedOption(o, exists && o.force);
  if (!refused.empty()) {
    *error = refused;
    return 0;
  }
  if (exists && !o.force) {
    *error = "an instance exists below " + paths.root() +
             " (use --force to change it: what is not given is kept)";
    return 0;
  }
  *layout = InstanceLayout{};
  // The layout starts from the options; ChangeInstance overrides parts of it with what the
  // instance holds.
  layout->gate_path = gate_path;
  layout->gate_port = o.gate_port;
  layout->listen_address = o.listen_address;
  layout->server_host = o.server_host;
  layout->server_port = o.server_port;
  layout->device_dir = device_dir;
  layout->registry_file = registry_file;
  if (exists) return ChangeInstance(o, progress, layout, error);
  // Simulator and CA folders are planned only when the credentials are made here.
  if (o.import_cert.empty()) {
    layout->sim_dir = paths.Below("etc/kestra-sim/");
    layout->ca_dir = paths.Below("etc/veldgate-ca/");
  }
  return MakeNewInstance(o, progress, layout, error);
}

// Builds the instructions shown after a successful run from the final layout.
std::string NextSteps(const SetupOptions& o, const InstanceLayout& layout) {
  std::string env;
  // The root is passed in the environment only when it is neither "/" nor empty.
  if (o.root != "/" && !o.root.empty()) env = "VELDGATE_ROOT=" + o.root + " ";
  std::string text = "Next:\n";
  if (!layout.sim_dir.empty()) {
    text += "  start the central-server simulator with " + layout.sim_dir +
            "server.pem, server.key and root.pem, listening on " + layout.server_host + ":" +
            std::to_string(layout.server_port) + "\n";
  }
  // The PIN is shown as given, not padded. The device password is added only when there is one.
  text += "  " + env + "veldgate -debug " + layout.gate_user + " <gate password> '" + o.pin + "'" +
          (o.device_password.empty() ? "" : " '" + o.device_password + "'") + "\n";
  text += "  clients connect to " + layout.listen_address + ":" + std::to_string(layout.gate_port) +
          "\n";
  return text;
}

}  // namespace veld::setup
