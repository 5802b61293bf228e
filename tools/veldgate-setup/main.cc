// veldgate-setup: makes a complete VeldGate instance below an instance root in one
// command (a test CA and certificates, or imported ones; the key and PIN files; the
// device configuration; the address table; the registry file; empty permission tables)
// and prints what to run next.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/exit_status.h"
#include "veld_version.h"
#include "veldgate-setup/instance_setup.h"
#include "veldgate-setup/people.h"

namespace {

// Seconds since 1970 of a "YYYYMMDD" date (UTC) plus `seconds_into_day`; 0 when malformed.
int64_t ParseDay(const std::string& text, int64_t seconds_into_day) {
  // Only exactly eight digits get past this line, so the std::stoi calls below always read plain
  // digit runs and cannot throw.
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // The tm is zero-initialised, so hours, minutes and seconds are 0 and timegm yields midnight UTC
  // of the given day.
  struct tm day {};
  day.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  day.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  day.tm_mday = std::stoi(text.substr(6, 2));
  // Only month 1 to 12 and day 1 to 31 are checked here; for example, a month part of 13 gives
  // tm_mon 12 and returns 0.
  if (day.tm_mon < 0 || day.tm_mon > 11 || day.tm_mday < 1 || day.tm_mday > 31) return 0;
  // main passes 0 for --not-before (the first second of that day) and 86399, which is 24 * 3600 -
  // 1, for --not-after (the last second of that day).
  return static_cast<int64_t>(timegm(&day)) + seconds_into_day;
}

// Parses the command line. Returns -1 to go on, else the exit status: 0 after --help or
// --version, kExitUsage after a bad command line. An argument the tool does not know is
// named before anything else (a mistyped --pin would otherwise read "--pin is required").
int ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return -1;
  } catch (const CLI::ParseError& e) {
    // CLI11 leaves the arguments it could not assign in remaining(). Reading them here lets an
    // unknown option be reported before an error such as a missing required --pin.
    const std::vector<std::string> left = app.remaining();
    // --help and --version are also thrown as a ParseError, with the Success exit code, so they
    // skip this branch even when arguments remain and are handled by app.exit below.
    if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success) && !left.empty()) {
      const std::string& first = left.front();
      if (first.size() > 1 && first[0] == '-') {
        // Text after '=' is cut off, so "--gate-prot=9" is named as "--gate-prot". Without '=',
        // find returns npos and the whole argument is shown.
        fprintf(stderr, "veldgate-setup: unknown option %s\n",
                first.substr(0, first.find('=')).c_str());
      } else {
        fprintf(stderr, "veldgate-setup: unexpected argument %s\n", first.c_str());
      }
      fprintf(stderr, "Run with --help for more information.\n");
      return veld::platform::kExitUsage;
    }
    // app.exit prints the help, the version or CLI11's own message and returns its code. 0 maps to
    // kExitOk; any other code maps to kExitUsage.
    return app.exit(e) == 0 ? veld::platform::kExitOk : veld::platform::kExitUsage;
  }
}

}  // namespace

int main(int argc, char** argv) {
  veld::setup::SetupOptions o;
  const char* env_root = getenv("VELDGATE_ROOT");
  // An empty VELDGATE_ROOT is ignored, so the root stays "/". A --root option, parsed later,
  // overwrites either value.
  if (env_root != nullptr && env_root[0] != '\0') o.root = env_root;
#ifdef VELD_SAMPLE_DEVICE_LIB
  // The sample library path is only filled when the build defines VELD_SAMPLE_DEVICE_LIB;
  // otherwise it stays empty.
  o.sample_device_lib = VELD_SAMPLE_DEVICE_LIB;
#endif

  CLI::App app{
      "Make a VeldGate instance below an instance root: a private test CA with a\n"
      "central-server certificate for the simulator and a gateway certificate for the\n"
      "gate user (or an imported certificate and key), the gateway's key file sealed\n"
      "under the PIN, the PIN file, localpub/tolm.conf, the server address table, the\n"
      "registry file, empty permission tables and samples of the business-hall rights\n"
      "and the service catalogue. An existing instance is left alone unless --force is\n"
      "given; then it is changed: only the options given are written, and its CA,\n"
      "certificates, keys, PIN, tables and every other setting are kept.\n"
      "\n"
      "Exit status: 0 done (or --help, --version); 1 the instance could not be made or\n"
      "changed; 2 bad or missing options (an unknown option is named)."};
  app.add_option("--root", o.root,
                 "instance root every file goes below (default $VELDGATE_ROOT, else /)");
  app.add_option("--gate-path", o.gate_path,
                 "the gateway's folder GatePath (default ROOT/var/lib/veldgate/)");
  app.add_option("--gate-user", o.gate_user,
                 "gate user name, 1 to 8 characters: the commonName of the gateway\n"
                 "certificate and the first start parameter (taken from the certificate\n"
                 "on an import)");
  app.add_option("--pin", o.pin,
                 "PIN, 1 to 8 characters: seals the key file and the PIN file (third\n"
                 "start parameter)")
      ->required();
  app.add_option("--device", o.device, "name of the crypto device (folder ssl/NAME/)")
      ->capture_default_str();
  app.add_option("--cert-kind", o.cert_kind,
                 "certificate kind: 1 verifies the server with root.der and uses the\n"
                 "*Client_new address sections, 0 uses root.pem")
      ->check(CLI::IsMember({0, 1}))
      ->capture_default_str();
  app.add_option("--cert-id", o.cert_id,
                 "identification text (subject serialNumber) of the gateway certificate;\n"
                 "16 to 39 characters for kind 1, fewer for kind 0 (default: random)");
  // The dates are taken as text and converted only after parsing, because ParseDay has to reject
  // them itself and 0 marks a malformed date.
  std::string not_before;
  std::string not_after;
  app.add_option("--valid-days", o.valid_days, "validity of the gateway certificate in days")
      ->capture_default_str();
  app.add_option("--not-before", not_before, "first day of validity, YYYYMMDD (UTC)");
  app.add_option("--not-after", not_after, "last day of validity, YYYYMMDD (UTC)");
  app.add_flag("--key-in-device", o.key_in_device,
               "keep the key in the device (PriKeyFromFile=0): sealed under the device\n"
               "password in localpub/DEVICE.key instead of ssl/DEVICE/signkey.der");
  app.add_option("--device-password", o.device_password,
                 "device password, the optional fourth start parameter");
  app.add_option("--device-lib", o.device_lib,
                 "device library (DevLib) that can export the certificate; enables\n"
                 "SaveCertEnabled");
  app.add_flag("--sample-device", o.sample_device,
               "install the sample device library in GatePath/localpub/device/ with the\n"
               "gateway certificate in its device folder, and use it as DevLib");
  app.add_option("--dev-num", o.dev_num, "device number (DevNum)")->capture_default_str();
  app.add_option("--gate-port", o.gate_port,
                 "GatePort: clients; GatePort+1 local console, GatePort+2 business hall")
      ->capture_default_str();
  app.add_option("--fast-ftp-port", o.fast_ftp_port, "FastFTPPort")->capture_default_str();
  app.add_option("--listen-address", o.listen_address, "ListenAddress the ports bind to")
      ->capture_default_str();
  app.add_option("--server-host", o.server_host,
                 "central server (or simulator) address: KestraIp and the address table")
      ->capture_default_str();
  app.add_option("--server-port", o.server_port, "central server TLS port")->capture_default_str();
  app.add_option("--server-ftp-port", o.server_ftp_port, "central server fast-FTP port")
      ->capture_default_str();
  app.add_option("--net-type", o.net_type, "NetType: 0 DDN, 1 dial-up, 2 SDH, 3 Internet")
      ->check(CLI::Range(0, 3))
      ->capture_default_str();
  app.add_option("--import-cert", o.import_cert,
                 "import this gateway certificate (DER or PEM) instead of making one");
  app.add_option("--import-key", o.import_key,
                 "its private key, 1024-bit RSA (PEM, possibly encrypted, or DER)");
  app.add_option("--import-key-password", o.import_key_password,
                 "password of an encrypted --import-key");
  app.add_option("--import-root", o.import_root,
                 "the root certificate(s) that verify the central server (DER or PEM)");
  app.add_flag("--force", o.force,
               "change an existing instance: write only the settings given here (e.g.\n"
               "--gate-port, --server-host, --device-lib, --operator) and keep its CA,\n"
               "certificates, keys, PIN file, tables and every setting not given; --pin\n"
               "must be its PIN; --import-cert replaces its certificate and key");
  app.add_option("--hall-server", o.hall_servers,
                 "a business-hall HTTPS server HOST/PORT the relay on GatePort + 2 reaches\n"
                 "(repeatable; written to the address table's WSYYT_<net>Client sections)")
      ->check([](const std::string& entry) -> std::string {
        // The validator returns "" to accept an entry. A slash at position 0 means an empty host,
        // npos means there is no slash, and a slash past 30 means the host is longer than 30
        // characters. For example, "h/443" has its slash at 1 and the port "443".
        const size_t slash = entry.find('/');
        if (slash == 0 || slash == std::string::npos || slash > 30) {
          return "expected HOST/PORT, HOST at most 30 characters";
        }
        const std::string port = entry.substr(slash + 1);
        // The length and digit checks come before std::stoi, so std::stoi never sees a long digit
        // run it could overflow on. For example, "99999" passes the length check but fails the
        // 65535 limit.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535) {
          return "expected a port from 1 to 65535 after the slash";
        }
        return "";
      });
  std::vector<std::string> operators, groups, rights;
  app.add_option("--operator", operators,
                 "add an operator CODE:PASSWORD[:GROUP] to the user table (repeatable; for "
                 "tests and demos: the password shows in the process list)");
  app.add_option("--group", groups,
                 "add a group CODE:PASSWORD (the group leader's password) to the group table "
                 "(repeatable)");
  app.add_option("--service-right", rights,
                 "give an operator a service right USER:DOMAIN:NAME[:TYPE] (TYPE default **, "
                 "every type; DOMAIN *ALL: every domain) (repeatable)");
  app.add_flag("--ext-ftp-right", o.ext_ftp_right,
               "check file operations against file rights (registry ExtFtpRight 1): an\n"
               "operator then needs a file right of his group and one of his own");
  std::vector<std::string> file_services, file_rights;
  app.add_option("--ext-right", file_services,
                 "list a file service DOMAIN:NAME:TYPE:INDEX in Data/ExtRightTable.dat; INDEX\n"
                 "is the right it needs: 0 upload, 1 download, 2 rename, 3 delete (repeatable)");
  app.add_option("--ftp-right", file_rights,
                 "give a user or a group a file right user|group:CODE:MAILBOX:PATTERN:RIGHTS:\n"
                 "MAILBOX ******** is every mailbox, PATTERN a glob over file names, RIGHTS\n"
                 "one character per operation (upload, download, rename, delete), 1 grants,\n"
                 "e.g. user:op1:MAIL1:*.txt:1100 (repeatable)");
  app.set_version_flag("--version", "veldgate-setup " VELD_VERSION);
  // -1 means go on; any other value ends the program, including 0 after --help or --version.
  if (const int status = ParseCommandLine(app, argc, argv); status >= 0) return status;
  // Every long name of each option that appeared is recorded, flags included. This lets
  // MakeInstance, under --force, write only the settings named on the command line.
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() > 0) {
      for (const std::string& name : option->get_lnames()) o.given.insert(name);
    }
  }

  std::vector<veld::setup::Person> operator_list, group_list;
  std::vector<veld::setup::ServiceRight> right_list;
  std::string parse_error;
  // This first loop needs no parse_error test because parse_error is still empty. Each loop stops
  // at its first malformed text.
  for (const std::string& text : operators) {
    veld::setup::Person p;
    if (!veld::setup::ParsePerson(text, &p, &parse_error)) break;
    operator_list.push_back(p);
  }
  for (const std::string& text : groups) {
    veld::setup::Person p;
    // Every later loop stops at once if an earlier one failed, so only the first malformed
    // argument is reported, and nothing is written before this check.
    if (!parse_error.empty() || !veld::setup::ParsePerson(text, &p, &parse_error)) break;
    group_list.push_back(p);
  }
  for (const std::string& text : rights) {
    veld::setup::ServiceRight r;
    if (!parse_error.empty() || !veld::setup::ParseServiceRight(text, &r, &parse_error)) break;
    right_list.push_back(r);
  }
  std::vector<veld::setup::FileService> service_list;
  std::vector<veld::setup::FileRight> file_right_list;
  for (const std::string& text : file_services) {
    veld::setup::FileService f;
    if (!parse_error.empty() || !veld::setup::ParseFileService(text, &f, &parse_error)) break;
    service_list.push_back(f);
  }
  for (const std::string& text : file_rights) {
    veld::setup::FileRight r;
    if (!parse_error.empty() || !veld::setup::ParseFileRight(text, &r, &parse_error)) break;
    file_right_list.push_back(r);
  }
  if (!parse_error.empty()) {
    fprintf(stderr, "veldgate-setup: %s\n", parse_error.c_str());
    return veld::platform::kExitUsage;
  }

  // o.not_before is only assigned when the option was given, so an empty value keeps the default
  // 0, which MakeInstance reads as "from yesterday".
  if (!not_before.empty() && (o.not_before = ParseDay(not_before, 0)) == 0) {
    fprintf(stderr, "veldgate-setup: --not-before is a date YYYYMMDD\n");
    return veld::platform::kExitUsage;
  }
  // The offset of 86399 makes the named last day count in full: the certificate stays valid until
  // 23:59:59 UTC of that day.
  if (!not_after.empty() && (o.not_after = ParseDay(not_after, 86399)) == 0) {
    fprintf(stderr, "veldgate-setup: --not-after is a date YYYYMMDD\n");
    return veld::platform::kExitUsage;
  }

  veld::setup::InstanceLayout layout;
  std::string error;
  // Progress lines go to stdout and errors go to stderr, so the two can be separated.
  if (veld::setup::MakeInstance(o, stdout, &layout, &error) != 1) {
    fprintf(stderr, "veldgate-setup: %s\n", error.c_str());
    return veld::platform::kExitFailure;
  }
  // AddPeople runs only after MakeInstance has written the empty tables. It uses layout.gate_path,
  // which already holds the default GatePath when --gate-path was not given, and the same PIN that
  // seals those tables.
  if (veld::setup::AddPeople(layout.gate_path, o.pin, operator_list, group_list, right_list,
                             &error) != 1) {
    fprintf(stderr, "veldgate-setup: %s\n", error.c_str());
    return veld::platform::kExitFailure;
  }
  // A failure here leaves in place any records AddPeople has already saved; only the exit status
  // reports the failure.
  if (veld::setup::AddFileRights(layout.gate_path, o.pin, file_right_list, service_list, &error) !=
      1) {
    fprintf(stderr, "veldgate-setup: %s\n", error.c_str());
    return veld::platform::kExitFailure;
  }
  // The counts are those of the parsed arguments, and they are printed only when at least one was
  // given.
  if (!file_right_list.empty() || !service_list.empty()) {
    printf("added %zu file right(s) and %zu file service(s)\n", file_right_list.size(),
           service_list.size());
  }
  if (!operator_list.empty() || !group_list.empty() || !right_list.empty()) {
    printf("added %zu operator(s), %zu group(s) and %zu service right(s) to the tables\n",
           operator_list.size(), group_list.size(), right_list.size());
  }
  // NextSteps builds its text from the filled layout, so the commands show the gateway port and
  // server settings as written or as kept by a change.
  printf("Instance ready below %s\n%s", o.root.c_str(), veld::setup::NextSteps(o, layout).c_str());
  return 0;
}
