#include "veldgate-setup/instance_setup.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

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

constexpr int64_t kDay = 86400;
constexpr char kPinText[] = "VELDBASE GATE!";
constexpr char kAddressFile[] = "address.conf";
constexpr char kSampleDeviceDir[] = "localpub/device/";
constexpr unsigned kGatewayKeyBits = 1024;  // what the signature format needs
constexpr unsigned kCaKeyBits = 2048;

// The credentials the instance is made with.
struct Credentials {
  qelt::X509Ptr gate_cert;
  qelt::EvpPkeyPtr gate_key;
  std::vector<qelt::X509Ptr> roots;  // the first one is written as root.der
  qelt::X509Ptr ca_cert;             // null on an import
  qelt::EvpPkeyPtr ca_key;
  qelt::X509Ptr server_cert;
  qelt::EvpPkeyPtr server_key;
  std::string gate_user;
};

void Progress(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Progress(FILE* out, const char* format, ...) {
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fflush(out);
}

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
  for (unsigned char b : bytes) out += kHex[b & 0x0f];
  return out;
}

bool PortValid(int port) { return port > 0 && port < 65536; }

// Checks what can be checked before anything is read or written. "" when fine.
std::string RefusedOption(const SetupOptions& o) {
  bool importing = !o.import_cert.empty() || !o.import_key.empty() || !o.import_root.empty();
  if (importing && (o.import_cert.empty() || o.import_key.empty() || o.import_root.empty())) {
    return "an import needs the certificate, its key and the root certificate";
  }
  if (!importing && o.gate_user.empty()) return "the gate user is required";
  if (o.gate_user.size() > 8) return "the gate user has at most 8 characters";
  if (o.pin.empty() || o.pin.size() > 8) return "the PIN has 1 to 8 characters";
  if (o.device.empty() || o.device.size() > 39 ||
      o.device.find_first_of("/\\[]=") != std::string::npos || o.device == "." ||
      o.device == "..") {
    return "the device name has 1 to 39 characters and no / \\ [ ] =";
  }
  if (o.cert_kind != 0 && o.cert_kind != 1) return "the certificate kind is 0 or 1";
  if (!o.cert_id.empty() &&
      (o.cert_id.size() > 39 || (o.cert_id.size() >= 16 ? 1 : 0) != o.cert_kind)) {
    return "the identification text must fit the kind: 16 to 39 characters for kind 1, "
           "fewer than 16 for kind 0";
  }
  if (o.not_before != 0 && o.not_after != 0 && o.not_after < o.not_before) {
    return "the certificate would end before it begins";
  }
  if (o.valid_days <= 0) return "the validity is at least one day";
  if (o.key_in_device && o.device_password.empty()) {
    return "a key held in the device needs the device password";
  }
  if (o.device_password.size() > 8) return "the device password has at most 8 characters";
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

int MakeCredentials(const SetupOptions& o, FILE* progress, Credentials* c, std::string* error) {
  const int64_t now = time(nullptr);
  c->ca_key = NewRsaKey(kCaKeyBits);
  c->server_key = NewRsaKey(kGatewayKeyBits);
  c->gate_key = NewRsaKey(kGatewayKeyBits);
  if (!c->ca_key || !c->server_key || !c->gate_key) {
    *error = "cannot make RSA keys";
    return 0;
  }
  CertRequest ca{"VeldGate Test Root CA", "", now - kDay, now + 20 * 365 * kDay, true, false};
  c->ca_cert = IssueCertificate(ca, c->ca_key.get(), nullptr, nullptr);
  CertRequest server{"kestra-sim", "", now - kDay, now + 10 * 365 * kDay, false, true};
  if (c->ca_cert) {
    c->server_cert =
        IssueCertificate(server, c->server_key.get(), c->ca_cert.get(), c->ca_key.get());
  }
  std::string id = o.cert_id;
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
  c->roots.push_back(qelt::X509Ptr(X509_dup(c->ca_cert.get())));
  c->gate_user = o.gate_user;
  Progress(progress,
           "made a test CA, a server certificate and a gateway certificate for %s "
           "(kind %d, identification %s)",
           o.gate_user.c_str(), o.cert_kind, id.c_str());
  return 1;
}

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
  std::string user(info.cert_user, sizeof info.cert_user);
  if (!o.gate_user.empty() && Padded8(o.gate_user) != user) {
    *error = "the certificate belongs to gate user \"" + user + "\", not \"" + o.gate_user + "\"";
    return 0;
  }
  user.erase(user.find_last_not_of(' ') + 1);
  c->gate_user = user;
  Progress(progress, "imported the gateway certificate of %s (kind %d)", user.c_str(),
           strnlen(info.id_text, sizeof info.id_text) >= 16 ? 1 : 0);
  return 1;
}

// The bytes of `plain` in the password format under `password`.
std::string Seal(const std::string& password, const std::string& plain) {
  std::string out(plain.size() + 48, '\0');
  uint32_t out_len = static_cast<uint32_t>(out.size());
  if (qelt::QELT_PasswordEncrypt(password, plain.data(), static_cast<uint32_t>(plain.size()),
                                 out.data(), &out_len) != qelt::kQeltOk) {
    return "";
  }
  out.resize(out_len);
  return out;
}

// Writes files and profile entries, remembering the first failure.
class Writer {
 public:
  explicit Writer(std::string* error) : error_(error) {}
  bool ok() const { return ok_; }

  // An empty `data` is refused unless `may_be_empty`: it is what a failed encoding gives.
  void File(const std::string& path, const std::string& data, unsigned mode = 0644,
            bool may_be_empty = false) {
    if (!ok_) return;
    std::string why;
    if (data.empty() && !may_be_empty) return Fail("cannot make the content of " + path);
    if (!platform::WriteFileAtomically(path, data, mode, &why)) Fail(path + ": " + why);
  }
  void Profile(const std::string& path, const char* section, const char* key,
               const std::string& value) {
    if (!ok_) return;
    size_t slash = path.rfind('/');
    platform::MakeDirs(path.substr(0, slash));
    if (!platform::WriteProfileString(section, key, value.c_str(), path)) {
      Fail("cannot write " + std::string(section) + "/" + key + " to " + path);
    }
  }
  void Dir(const std::string& path) {
    if (ok_ && !platform::MakeDirs(path)) Fail("cannot make the folder " + path);
  }
  void Fail(const std::string& why) {
    if (ok_) *error_ = why;
    ok_ = false;
  }

 private:
  std::string* error_;
  bool ok_ = true;
};

void WriteAddressTable(Writer& w, const SetupOptions& o, const std::string& path) {
  const std::string client = o.server_host + "/" + std::to_string(o.server_port);
  const std::string ftp = o.server_host + "/" + std::to_string(o.server_ftp_port);
  for (const char* net : {"DDN", "dialup", "SDH", "Internet"}) {
    for (const char* purpose : {"Client", "Client_new", "Server", "FastFTP"}) {
      std::string section = std::string(net) + purpose;
      w.Profile(path, section.c_str(), "NUMBER", "1");
      w.Profile(path, section.c_str(), "s1", strcmp(purpose, "FastFTP") == 0 ? ftp : client);
    }
  }
}

void WriteRegistry(Writer& w, const SetupOptions& o, const std::string& reg_path,
                   const std::string& gate_path) {
  if (!w.ok()) return;
  std::unique_ptr<platform::RegistryKey> key = platform::NewRegFileRegistry(reg_path)->CreateKey();
  if (!key) return w.Fail("cannot open the registry file " + reg_path);
  auto dword = [&](const char* name, int value) {
    if (key->SetDword(name, static_cast<uint32_t>(value)) != platform::RegStatus::kOk) {
      w.Fail(std::string("cannot store ") + name + " in " + reg_path);
    }
  };
  auto text = [&](const char* name, const std::string& value) {
    if (key->SetString(name, value) != platform::RegStatus::kOk) {
      w.Fail(std::string("cannot store ") + name + " in " + reg_path);
    }
  };
  text("GatePath", gate_path);
  dword("GatePort", o.gate_port);
  dword("FastFTPPort", o.fast_ftp_port);
  text("ListenAddress", o.listen_address);
  text("KestraIp", o.server_host);
  dword("KestraPort", o.server_port);
  dword("NetType", o.net_type);
  text("AddressFile", kAddressFile);
  dword("ProxyType", 0);
  dword("SslType", 0);
  dword("ResetTime", 360000);
  dword("DisConnectTime", 30);
  dword("NoUserTime", 300);
  text("DialUpName", "GateDialup");
  text("ExtFtpRight", o.ext_ftp_right ? "1" : "0");
}

}  // namespace

int MakeInstance(const SetupOptions& o, FILE* progress, InstanceLayout* layout,
                 std::string* error) {
  std::string refused = RefusedOption(o);
  if (!refused.empty()) {
    *error = refused;
    return 0;
  }
  const platform::InstancePaths paths(o.root);
  std::string gate_path = o.gate_path.empty() ? paths.DefaultGatePath() : o.gate_path;
  if (gate_path.back() != '/') gate_path += '/';
  const bool importing = !o.import_cert.empty();
  *layout = InstanceLayout{};
  layout->gate_path = gate_path;
  layout->device_dir = gate_path + files::kSslDir + o.device + "/";
  layout->registry_file = paths.RegistryFile();
  if (!importing) {
    layout->sim_dir = paths.Below("etc/kestra-sim/");
    layout->ca_dir = paths.Below("etc/veldgate-ca/");
  }

  if (!o.force && (platform::FileExists(layout->registry_file) ||
                   platform::FileExists(gate_path + files::kPinFile) ||
                   platform::FileExists(layout->device_dir + "signcert.der"))) {
    *error = "an instance exists below " + paths.root() + " (use --force to overwrite it)";
    return 0;
  }

  Credentials c;
  if ((importing ? ImportCredentials(o, progress, &c, error)
                 : MakeCredentials(o, progress, &c, error)) != 1) {
    return 0;
  }
  layout->gate_user = c.gate_user;

  Writer w(error);
  for (const char* dir : {"", files::kLogDir, files::kDataDir, files::kConfigDir,
                          files::kGateLogDir, files::kTempDir, "localpub/"}) {
    w.Dir(gate_path + dir);
  }
  w.Dir(layout->device_dir);

  // Certificates, the root in both encodings (kind 1 reads the DER, kind 0 the PEM).
  const std::string cert_der = CertDer(c.gate_cert.get());
  w.File(layout->device_dir + "signcert.der", cert_der);
  w.File(layout->device_dir + "root.der", CertDer(c.roots.front().get()));
  std::string roots_pem;
  for (const auto& root : c.roots) roots_pem += CertPem(root.get());
  w.File(layout->device_dir + "root.pem", roots_pem);

  // The private key, sealed under the PIN (key file) or the device password (device).
  const std::string pin = Padded8(o.pin);
  std::string key_der = KeyPkcs8Der(c.gate_key.get());
  const std::string conf = gate_path + files::kDeviceFile;
  const std::string key_file = o.device + ".key";
  if (o.key_in_device) {
    w.File(gate_path + "localpub/" + key_file, Seal(o.device_password, key_der), 0600);
  } else {
    w.File(layout->device_dir + "signkey.der", Seal(pin, key_der), 0600);
  }
  OPENSSL_cleanse(key_der.data(), key_der.size());
  w.File(gate_path + files::kPinFile, Seal(pin, kPinText), 0600);
  if (w.ok()) {
    Progress(progress, "wrote %s with the certificate, the roots and the %s",
             layout->device_dir.c_str(),
             o.key_in_device ? "device key" : "key file sealed under the PIN");
    Progress(progress, "wrote the PIN file %s%s", gate_path.c_str(), files::kPinFile);
  }

  // The device configuration, with the sample device library when asked for.
  std::string dev_lib = o.device_lib;
  if (o.sample_device) {
    const std::string folder = gate_path + kSampleDeviceDir;
    const std::string lib_name = o.sample_device_lib.substr(o.sample_device_lib.rfind('/') + 1);
    std::string lib;
    if (!platform::ReadWholeFile(o.sample_device_lib, &lib, 64u << 20)) {
      w.Fail("cannot read the sample device library " + o.sample_device_lib);
    }
    w.File(folder + lib_name, lib, 0755);
    const std::string device = folder + std::to_string(o.dev_num) + "/";
    w.File(device + "signcert.der", cert_der);
    if (!o.device_password.empty()) w.File(device + "password", o.device_password, 0600);
    dev_lib = folder + lib_name;
  }
  w.Profile(conf, "Default", "device", o.device);
  w.Profile(conf, o.device.c_str(), "PriKeyFromFile", o.key_in_device ? "0" : "1");
  w.Profile(conf, o.device.c_str(), "SaveCertEnabled", dev_lib.empty() ? "0" : "1");
  w.Profile(conf, o.device.c_str(), "DevLib", dev_lib);
  w.Profile(conf, o.device.c_str(), "DevNum", std::to_string(o.dev_num));
  if (o.key_in_device) w.Profile(conf, o.device.c_str(), "KeyFile", key_file);
  if (w.ok()) Progress(progress, "wrote the device configuration %s", conf.c_str());

  const std::string address_table = gate_path + files::kConfigDir + kAddressFile;
  WriteAddressTable(w, o, address_table);
  if (w.ok()) Progress(progress, "wrote the address table %s", address_table.c_str());

  // Permission tables start empty; tables of an earlier instance are kept.
  for (const char* table : kPermissionTables) {
    const std::string path = gate_path + files::kDataDir + table;
    if (!platform::FileExists(path)) w.File(path, "", 0600, true);
  }
  if (w.ok())
    Progress(progress, "made the permission tables in %s%s", gate_path.c_str(), files::kDataDir);

  // The simulator's certificate and key, and the CA that can issue more.
  if (!importing) {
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

  WriteRegistry(w, o, layout->registry_file, gate_path);
  if (w.ok()) Progress(progress, "wrote the registry file %s", layout->registry_file.c_str());
  return w.ok() ? 1 : 0;
}

std::string NextSteps(const SetupOptions& o, const InstanceLayout& layout) {
  std::string env;
  if (o.root != "/" && !o.root.empty()) env = "VELDGATE_ROOT=" + o.root + " ";
  std::string text = "Next:\n";
  if (!layout.sim_dir.empty()) {
    text += "  start the central-server simulator with " + layout.sim_dir +
            "server.pem, server.key and root.pem, listening on " + o.server_host + ":" +
            std::to_string(o.server_port) + "\n";
  }
  text += "  " + env + "veldgate -debug " + layout.gate_user + " <gate password> '" + o.pin + "'" +
          (o.device_password.empty() ? "" : " '" + o.device_password + "'") + "\n";
  text += "  clients connect to " + o.listen_address + ":" + std::to_string(o.gate_port) + "\n";
  return text;
}

}  // namespace veld::setup
