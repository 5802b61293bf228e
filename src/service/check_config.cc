#include "service/check_config.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "config/ext_rights.h"
#include "config/gate_config.h"
#include "config/gate_pin.h"
#include "config/hall_rights.h"
#include "config/permission_tables.h"
#include "link/cert_check.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/profile_file.h"
#include "platform/registry.h"
#include "platform/text_encoding.h"
#include "qelt/cert_info.h"
#include "qelt/constants.h"
#include "qelt/password.h"

namespace veld {
namespace {

using platform::gate_files::kConfigDir;

// The largest table file the check reads; the gateway's loader takes no larger one.
constexpr uint64_t kMaxTableFile = 64u << 20;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "YYYY-MM-DD" of `seconds` in local time, the calendar start-up compares certificates in.
std::string DateOf(int64_t seconds) {
  char date[9];
  LocalDateOf(seconds, date);
  return std::string(date, 4) + "-" + std::string(date + 4, 2) + "-" + std::string(date + 6, 2);
}

// Counts and prints the problems; notes are printed and not counted.
class Findings {
 public:
  explicit Findings(FILE* out) : out_(out) {}

  void Problem(const std::string& utf8) {
    fprintf(out_, "%s\n", utf8.c_str());
    ++count_;
  }
  void Note(const std::string& utf8) { fprintf(out_, "note: %s\n", utf8.c_str()); }
  int count() const { return count_; }

 private:
  FILE* out_;
  int count_ = 0;
};

// A certificate file start-up reads: present, a certificate, and valid today and for
// the next kCertWarningDays days. Returns false when it cannot be read (*info reset).
bool CheckCertificateFile(Findings& f, const std::string& path, const char* what, int64_t now,
                          qelt::CertInfo* info) {
  if (!platform::FileExists(path)) {
    f.Problem(path + ": the " + what + " is missing");
    return false;
  }
  if (qelt::QELT_GetCertInfo(path, 0, info) != qelt::kQeltOk) {
    f.Problem(path + ": the " + what + " cannot be read as a certificate");
    return false;
  }
  char today[9];
  LocalDateOf(now, today);
  char from[9];
  LocalDateOf(info->valid_from, from);
  if (strncmp(today, from, 8) < 0) {
    f.Problem(path + ": the " + what + " is valid only from " + DateOf(info->valid_from));
  } else if (!CertValidOn(*info, today)) {
    f.Problem(path + ": the " + what + " expired on " + DateOf(info->valid_to));
  } else if (info->valid_to < now + kCertWarningDays * kSecondsPerDay) {
    f.Problem(path + ": the " + what + " expires on " + DateOf(info->valid_to) + ", within " +
              std::to_string(kCertWarningDays) + " days");
  }
  return true;
}

// The registry file and the settings it holds. Fills *config as start-up would.
bool CheckSettings(Findings& f, const platform::InstancePaths& paths, GateConfig* config) {
  std::string no_instance;
  if (!platform::CheckInstance(paths, &no_instance)) {
    f.Problem(no_instance);
    return false;
  }
  // A logger without a file and without a console: the loaders' messages come back in
  // the lists, and nothing is written anywhere.
  std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger quiet(*clock);
  quiet.SetConsole(nullptr);
  std::unique_ptr<platform::Registry> registry = platform::NewRegFileRegistry(paths.RegistryFile());
  std::vector<std::string> problems;
  LoadGateConfig(*registry, quiet, paths.DefaultGatePath().c_str(), config, &problems);
  LoadProxySettings(*registry, quiet, &config->Proxy, &problems);
  for (const std::string& problem : problems) f.Problem(platform::GbkToUtf8(problem));
  return true;
}

// The server address table and the business-hall rights file in Public/Config/.
void CheckConfigFiles(Findings& f, const GateConfig& config) {
  const std::string dir = std::string(config.GatePath) + kConfigDir;
  const std::string address_file = dir + config.AddressFile;
  if (!platform::FileExists(address_file)) {
    f.Problem(address_file + ": the server address table (AddressFile) is missing; start-up " +
              "logs on to KestraIp " + config.KestraIp + " port " +
              std::to_string(config.KestraPort) + " and downloads it from there");
  }
  const std::string rights_file = dir + platform::gate_files::kHallRightsFile;
  if (!platform::FileExists(rights_file)) {
    f.Problem(rights_file + ": the business-hall rights file is missing");
  } else {
    YytqxList list;
    if (LoadYytqxConf(rights_file.c_str(), &list) != 1) {
      f.Problem(rights_file + ": the business-hall rights file cannot be read");
    }
    list.DeleteAll();
  }
}

// The device configuration, the gateway certificate, the root that verifies the central
// server and the private key file, as the TLS set-up reads them. `pin` (8 bytes as the
// gateway holds it; empty when not given) opens the key file.
void CheckCrypto(Findings& f, const std::string& gate_path, const std::string& pin, int64_t now) {
  const std::string conf = DeviceConfPath(gate_path);
  if (!platform::FileExists(conf)) {
    f.Problem(conf + ": the crypto device configuration is missing");
    return;
  }
  char device[40] = "";
  platform::GetProfileString("Default", "device", "", device, sizeof device, conf);
  if (device[0] == '\0') {
    f.Problem(conf + ": [Default] names no device (device=)");
    return;
  }
  char key_from_file[2] = "";
  platform::GetProfileString(device, "PriKeyFromFile", "", key_from_file, sizeof key_from_file,
                             conf);
  if (key_from_file[0] == '\0') {
    f.Problem(conf + ": [" + device + "] has no PriKeyFromFile=");
  }

  qelt::CertInfo info;
  const std::string cert = DeviceFilePath(gate_path, device, "signcert.der");
  if (CheckCertificateFile(f, cert, "gateway certificate", now, &info)) {
    qelt::CertInfo root;
    CheckCertificateFile(f, DeviceFilePath(gate_path, device, RootFileOf(CertKindOf(info))),
                         "root certificate", now, &root);
  }

  if (key_from_file[0] != '1') return;
  const std::string key_path = DeviceFilePath(gate_path, device, kKeyFileName);
  std::string sealed;
  if (!platform::FileExists(key_path)) {
    f.Problem(key_path + ": the private key file is missing");
  } else if (!platform::ReadWholeFile(key_path, &sealed, kKeyFileMax)) {
    f.Problem(key_path + ": the private key file cannot be read or is larger than " +
              std::to_string(kKeyFileMax) + " bytes");
  } else if (!pin.empty()) {
    std::vector<unsigned char> key(kKeyFileMax);
    uint32_t key_len = kKeyFileMax;
    if (qelt::QELT_PasswordDecrypt(pin, sealed.data(), static_cast<uint32_t>(sealed.size()),
                                   key.data(), &key_len) != qelt::kQeltOk) {
      f.Problem(key_path + ": the private key file does not decrypt with the PIN given");
    }
    OPENSSL_cleanse(key.data(), key.size());
  }
}

// The PIN file and, when it opens with `pin`, the six encrypted tables and the
// extended-right table, decoded in memory (no backup copy is written).
void CheckPinAndTables(Findings& f, const std::string& gate_path, const char (&pin)[9],
                       bool pin_given) {
  const std::string pin_file = PinFilePath(gate_path);
  if (!platform::FileExists(pin_file)) {
    f.Problem(pin_file + ": the PIN file is missing; the gateway cannot start without it");
    return;
  }
  if (!pin_given) {
    f.Note("the PIN, the private key and the permission tables were not checked; give --pin PIN");
    return;
  }
  switch (CheckPinFile(gate_path, PinText(pin))) {
    case kPinOk:
      break;
    case kPinWrong:
      f.Problem(pin_file + ": the PIN given does not open the PIN file");
      return;
    default:
      f.Problem(pin_file + ": the PIN file is damaged");
      return;
  }
  std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger quiet(*clock);
  quiet.SetConsole(nullptr);
  std::mutex serial_lock;
  RightTableSet set(gate_path, pin, quiet, serial_lock);
  for (int id = 0; id < kEncryptedTableCount; ++id) {
    const std::string path = TablePath(set, static_cast<TableId>(id));
    if (!platform::FileExists(path)) continue;  // an empty table has no file yet
    std::string image;
    if (!platform::ReadWholeFile(path, &image, kMaxTableFile)) {
      f.Problem(path + ": the table cannot be read");
      continue;
    }
    const int records = LoadTableImage(set, static_cast<TableId>(id), image, pin);
    if (set.load[id] != TableLoad::kComplete) {
      f.Problem(path + ": the table does not open completely with the PIN given (" +
                std::to_string(records < 0 ? 0 : records) + " records read)");
    }
  }
  const std::string ext = gate_path + platform::gate_files::kDataDir + table_files::kExtRightTable;
  if (platform::FileExists(ext) && LoadExtRightTable(ext, &set.ExtRightList) < 0) {
    f.Problem(ext + ": the extended-right table has a malformed line");
  }
  ReleaseRightTables(set);
}

}  // namespace

int CheckConfig(const platform::InstancePaths& paths, const char* pin, int64_t now, FILE* out) {
  Findings f(out);
  GateConfig config;
  if (CheckSettings(f, paths, &config)) {
    const std::string gate_path = config.GatePath;
    if (!IsFolder(gate_path)) {
      f.Problem(gate_path + ": GatePath is not a folder; start-up would make it empty, " +
                "without the PIN file, the keys and the tables");
    } else {
      // The PIN as start-up holds it: at most 8 characters, padded with spaces.
      char held[9];
      memset(held, ' ', 8);
      held[8] = '\0';
      if (pin != nullptr) memcpy(held, pin, strnlen(pin, 8));
      // In the order of start-up: the PIN, the TLS set-up, the address and hall files.
      CheckPinAndTables(f, gate_path, held, pin != nullptr);
      CheckCrypto(f, gate_path, pin != nullptr ? std::string(PinText(held)) : std::string(), now);
      CheckConfigFiles(f, config);
      OPENSSL_cleanse(held, sizeof held);
    }
  }
  if (f.count() == 0) {
    fprintf(out, "no problems found\n");
  } else {
    fprintf(out, "%d problem%s found\n", f.count(), f.count() == 1 ? "" : "s");
  }
  fflush(out);
  return f.count();
}

int CheckConfigMain(int argc, char** argv) {
  CLI::App app{
      "Checks the instance below VELDGATE_ROOT as the gateway's start-up reads it, "
      "without starting it, and prints every problem found, one per line.\n"
      "Exit status: 0 no problem found, 1 problems found, 2 a wrong command line.",
      "veldgate --check-config"};
  bool check = false;
  app.add_flag("--check-config", check, "check the settings (this command)")->required();
  std::string pin;
  CLI::Option* pin_option =
      app.add_option("--pin", pin,
                     "the gateway's PIN: also open the PIN file, the private key "
                     "file and the permission tables with it");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kCheckConfigClean : kCheckConfigUsage;
  }
  const bool pin_given = pin_option->count() > 0;
  if (pin_given && pin.empty()) {
    fprintf(stderr, "--pin: the PIN must not be empty\n");
    return kCheckConfigUsage;
  }
  const int problems = CheckConfig(platform::InstancePaths::FromEnvironment(),
                                   pin_given ? pin.c_str() : nullptr, time(nullptr), stdout);
  return problems == 0 ? kCheckConfigClean : kCheckConfigProblems;
}

}  // namespace veld
