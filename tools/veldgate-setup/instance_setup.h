// Making a complete VeldGate instance below an instance root in one call: a test CA (or
// imported certificates), the simulator's server certificate, the gateway's certificate
// and encrypted key file, the PIN file, localpub/tolm.conf, the address table, the
// registry file and empty permission tables. One call at a time per instance root.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace veld::setup {

struct SetupOptions {
  std::string root = "/";  // the instance root (VELDGATE_ROOT)
  std::string gate_path;   // GatePath; "" means <root>var/lib/veldgate/
  std::string gate_user;   // the gate user (commonName); "" with an import: the certificate's
  std::string pin;         // the PIN of the key file and the PIN file (1 to 8 characters)
  std::string device = "soft";
  int cert_kind = 1;       // 1: identification text of 16+ characters, 0: shorter
  std::string cert_id;     // the identification text; "" chooses one for the kind
  int64_t not_before = 0;  // validity of the gateway certificate (seconds since 1970);
  int64_t not_after = 0;   // 0: from yesterday for `valid_days` days
  int valid_days = 3650;
  bool key_in_device = false;     // PriKeyFromFile=0: the key is sealed under the device password
  std::string device_password;    // the fourth start parameter (EXTRA)
  std::string device_lib;         // DevLib; export from the device is enabled when set
  bool sample_device = false;     // install the sample device library with the certificate
  std::string sample_device_lib;  // the built sample library copied for `sample_device`
  int dev_num = 1;
  int gate_port = 8888;
  int fast_ftp_port = 8021;
  std::string listen_address = "127.0.0.1";
  std::string server_host = "127.0.0.1";  // the central server (or the simulator)
  int server_port = 20040;
  int server_ftp_port = 20041;
  int net_type = 3;         // 0 DDN, 1 dial-up, 2 SDH, 3 Internet
  std::string import_cert;  // an existing gateway certificate (DER or PEM) ...
  std::string import_key;   // ... its private key (PEM, possibly encrypted, or DER) ...
  std::string import_key_password;
  std::string import_root;     // ... and the root that verifies the central server
  bool force = false;          // change an existing instance (see MakeInstance)
  bool ext_ftp_right = false;  // ExtFtpRight "1": file operations need file rights
  // Business-hall servers the HTTP relay reaches, "HOST/PORT" each, written to the
  // address table's WSYYT_<net>Client sections; none given: those sections are left alone.
  std::vector<std::string> hall_servers;
  // The long names of the options given on the command line ("gate-port"); a change of
  // an existing instance writes only what these name.
  std::set<std::string> given;
};

// Where the pieces of a made instance are; filled by MakeInstance.
struct InstanceLayout {
  std::string gate_path;   // ends with '/'
  std::string gate_user;   // as the certificate names it, without padding
  std::string device_dir;  // <GatePath>ssl/<device>/
  std::string sim_dir;     // <root>etc/kestra-sim/ ("" on an import: no CA key)
  std::string ca_dir;      // <root>etc/veldgate-ca/ ("" on an import)
  std::string registry_file;
  // The instance's settings as written (on a change: as the registry holds them).
  int gate_port = 0;
  std::string listen_address;
  std::string server_host;
  int server_port = 0;
};

// The permission tables an instance starts with (empty files in <GatePath>Data/).
inline constexpr const char* kPermissionTables[] = {
    "UserTable.dat",         "GroupTable.dat",    "UserRightTable.dat", "GroupRight.dat",
    "UserFtpRightTable.dat", "GroupFtpRight.dat", "ExtRightTable.dat"};

// MakeInstance: makes the instance `options` describe, writing one progress line per
// step to `progress` (may be null). An instance exists when its registry file, PIN file
// or gateway certificate does; it is refused without `force`, and with `force` it is
// changed, not made anew: its CA, certificates, keys, PIN file, tables and every setting
// that `options.given` does not name stay as they are (the PIN given must open its PIN
// file; options that would need a new certificate are refused unless a certificate is
// imported). Both write the samples Public/Config/yytqx.conf and
// Public/Config/ServiceCatalog when they are missing.
// Returns 1 with *layout filled; 0 with *error saying why (refused options, an existing
// instance without `force`, an unreadable import, a file that cannot be written). A
// refusal before the first file changes nothing.
int MakeInstance(const SetupOptions& options, FILE* progress, InstanceLayout* layout,
                 std::string* error);

// The commands to run next for the instance: the simulator and the gateway in debug mode.
std::string NextSteps(const SetupOptions& options, const InstanceLayout& layout);

}  // namespace veld::setup
