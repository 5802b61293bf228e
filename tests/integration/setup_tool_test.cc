// veldgate-setup as an administrator meets it: a real process making an instance below
// a fresh root, its files checked with the openssl command line.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "config/permission_tables.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/profile_file.h"
#include "qelt/digest.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::RunProgram;
using testing::TempRoot;

std::string SetupTool() { return testing::BinDir() + "/veldgate-setup"; }

// Runs `command` through the shell; returns its exit status and its output.
int Shell(const std::string& command, std::string* output) {
  // The command runs under /bin/sh so that pipes and && chains work; the status is the shell's,
  // which is that of the last command run, and an && chain stops at its first failing step.
  return RunProgram({"/bin/sh", "-c", command}, {}, output);
}

TEST(SetupToolTest, MakesAnInstanceThatOpensWithTheOpensslCommandLine) {
  TempRoot root;
  std::string out;
  // A first run on an empty root must succeed; on failure, the tool's own output is printed as the
  // assertion message.
  ASSERT_EQ(RunProgram({SetupTool(), "--root", root.path(), "--gate-user", "gate1", "--pin", "1234",
                        "--gate-port", "9100"},
                       {}, &out),
            0)
      << out;
  // The output tells the administrator how to start the gateway: with -debug and the gate user,
  // and with VELDGATE_ROOT set to the chosen root.
  EXPECT_NE(out.find("veldgate -debug gate1"), std::string::npos) << out;
  EXPECT_NE(out.find("VELDGATE_ROOT=" + root.path()), std::string::npos) << out;

  const std::string gate = root.Sub("var/lib/veldgate/");
  // The passphrase is the PIN padded with spaces to eight characters, the same form as the pin[9]
  // buffer in the table tests. Decryption only succeeds if the tool used the same cipher, PBKDF2
  // with 10000 iterations and SHA-256.
  const std::string dec =
      "openssl enc -d -aes-256-cbc -pbkdf2 -iter 10000 -md sha256 -pass 'pass:1234    ' -in ";
  ASSERT_EQ(Shell(dec + gate + "Data/GatePin.dat", &out), 0) << out;
  // The decrypted PIN file must hold exactly this text and nothing more.
  EXPECT_EQ(out, "VELDBASE GATE!");
  // The signing key is decrypted with the same passphrase and piped as DER into openssl pkey, so
  // the pipeline's status is that of pkey parsing the key.
  ASSERT_EQ(
      Shell(dec + gate + "ssl/soft/signkey.der" + " | openssl pkey -inform DER -noout -text", &out),
      0)
      << out;
  // A key of another size would fail this check.
  EXPECT_NE(out.find("Private-Key: (1024 bit"), std::string::npos) << out;

  // The gateway certificate: the gate user as commonName, issued by the instance's root,
  // which also verifies the simulator's server certificate.
  ASSERT_EQ(
      Shell("openssl x509 -inform DER -in " + gate + "ssl/soft/signcert.der -noout -subject", &out),
      0);
  // openssl prints the subject with spaces around '=', so the tool must have put the gate user in
  // commonName.
  EXPECT_NE(out.find("CN = gate1"), std::string::npos) << out;
  // openssl verify takes PEM, so the DER gateway certificate is first converted. Both it and the
  // simulator's server certificate must verify against the instance root, and then both copies of
  // the root are fingerprinted.
  ASSERT_EQ(Shell("openssl x509 -inform DER -in " + gate + "ssl/soft/signcert.der -out " +
                      root.Sub("gate.pem") + " && openssl verify -CAfile " + gate +
                      "ssl/soft/root.pem " + root.Sub("gate.pem") + " " +
                      root.Sub("etc/kestra-sim/server.pem") + " && openssl x509 -inform DER -in " +
                      gate + "ssl/soft/root.der -noout -fingerprint && openssl x509 -in " + gate +
                      "ssl/soft/root.pem -noout -fingerprint",
                  &out),
            0)
      << out;
  // The first "Fingerprint=" line comes from root.der and the last from root.pem.
  size_t first = out.find("Fingerprint=");
  ASSERT_NE(first, std::string::npos) << out;
  // Equal 70-character slices starting at each marker mean the DER and PEM files hold the same
  // root certificate.
  EXPECT_EQ(out.substr(first, 70), out.substr(out.rfind("Fingerprint="), 70));

  std::string reg = ReadFile(root.Sub("etc/veldgate/VELDBASE.reg"));
  // GatePath is written as the full instance path, ending in a slash.
  EXPECT_NE(reg.find("\"GatePath\"=\"" + gate + "\""), std::string::npos) << reg;
  // Dwords are stored as eight hex digits: 9100 is 0x238c.
  EXPECT_NE(reg.find("\"GatePort\"=dword:0000238c"), std::string::npos) << reg;
  // No --listen-address was given, so the gateway listens on loopback.
  EXPECT_NE(reg.find("\"ListenAddress\"=\"127.0.0.1\""), std::string::npos) << reg;
  EXPECT_NE(ReadFile(gate + "localpub/tolm.conf").find("PriKeyFromFile=1"), std::string::npos);
  EXPECT_NE(ReadFile(gate + "Public/Config/address.conf").find("[InternetClient_new]"),
            std::string::npos);
  EXPECT_TRUE(platform::FileExists(gate + "Data/UserTable.dat"));

  // A second run leaves the instance alone unless told to change it.
  const std::string key_before = ReadFile(gate + "ssl/soft/signkey.der");
  // The repeat run has no --force, so it exits 1 and its message points to --force. The signing
  // key's bytes are compared to show nothing was regenerated.
  EXPECT_EQ(
      RunProgram({SetupTool(), "--root", root.path(), "--gate-user", "gate1", "--pin", "1234"}, {},
                 &out),
      1);
  EXPECT_NE(out.find("--force"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(gate + "ssl/soft/signkey.der"), key_before);
}

// The files a change must keep byte for byte: CA, certificates, keys, PIN file, tables.
std::map<std::string, std::string> KeptFiles(const TempRoot& root) {
  // The map is keyed by path below the root, so comparing two snapshots with == checks every
  // file's full content at once.
  std::map<std::string, std::string> files;
  for (const char* name :
       {"etc/veldgate-ca/ca.pem", "etc/veldgate-ca/ca.key", "etc/kestra-sim/server.pem",
        "etc/kestra-sim/server.key", "etc/kestra-sim/root.pem",
        "var/lib/veldgate/ssl/soft/signcert.der", "var/lib/veldgate/ssl/soft/signkey.der",
        "var/lib/veldgate/ssl/soft/root.der", "var/lib/veldgate/ssl/soft/root.pem",
        "var/lib/veldgate/Data/GatePin.dat", "var/lib/veldgate/Data/UserTable.dat",
        "var/lib/veldgate/Data/GroupTable.dat", "var/lib/veldgate/Public/Config/yytqx.conf"}) {
    files[name] = ReadFile(root.Sub(name));
    // An empty read is reported with the file's name, so a missing or truncated file cannot pass
    // as unchanged.
    EXPECT_FALSE(files[name].empty()) << name;
  }
  return files;
}

// A registry value as the file shows it ("dword:0000238c", "\"text\""), or "".
std::string RegValue(const TempRoot& root, const std::string& name) {
  const std::string reg = ReadFile(root.Sub("etc/veldgate/VELDBASE.reg"));
  // The leading quote keeps a short name from matching the end of a longer one: a search for
  // "Port" cannot match within "GatePort".
  const size_t at = reg.find("\"" + name + "\"=");
  if (at == std::string::npos) return "";
  // The offset skips both quotes and the '='. For example, with "GatePort" (8 characters) found at
  // position p, the value starts at p + 11.
  const size_t start = at + name.size() + 3;
  // The value ends at the first CR or LF. If there is none, find_first_of returns npos and substr
  // takes the rest of the file.
  return reg.substr(start, reg.find_first_of("\r\n", start) - start);
}

TEST(SetupToolTest, ForceChangesOnlyWhatIsGivenAndKeepsTheRest) {
  TempRoot root;
  std::string out;
  // An operator and a group are given here so that UserTable.dat and GroupTable.dat exist for the
  // snapshot.
  ASSERT_EQ(RunProgram(
                {SetupTool(), "--root", root.path(), "--gate-user", "gate1", "--pin", "1234",
                 "--gate-port", "9100", "--operator", "op1:secret1:grp1", "--group", "grp1:leader"},
                {}, &out),
            0)
      << out;
  const std::string config = root.Sub("var/lib/veldgate/Public/Config/");
  // The samples: empty lists the gateway reads as such, with an example to copy.
  EXPECT_EQ(platform::GetProfileInt("yytqx", "NUMBER", -1, config + "yytqx.conf"), 0);
  EXPECT_EQ(platform::GetProfileInt("Services", "Number", -1, config + "ServiceCatalog"), 0);
  // The sample entry is commented out with ';', so it is not read as a service.
  EXPECT_NE(ReadFile(config + "ServiceCatalog").find("; [Service_1]"), std::string::npos);
  // The edited yytqx.conf is written before the snapshot, so the later checks show that --force
  // leaves an administrator's edits alone.
  testing::WriteFile(config + "yytqx.conf", "[yytqx]\nNUMBER=1\n[yytqx_1]\ndomain=HALL\n");
  const auto kept = KeptFiles(root);

  // One setting given: it changes, everything else stays (GatePort too).
  ASSERT_EQ(RunProgram({SetupTool(), "--root", root.path(), "--pin", "1234", "--force",
                        "--server-port", "2222"},
                       {}, &out),
            0)
      << out;
  EXPECT_NE(out.find("clients connect to 127.0.0.1:9100"), std::string::npos) << out;
  EXPECT_EQ(KeptFiles(root), kept);
  EXPECT_EQ(RegValue(root, "GatePort"), "dword:0000238c");
  // 0x8ae is 2222, the server port just given.
  EXPECT_EQ(RegValue(root, "KestraPort"), "dword:000008ae");
  const std::string address = config + "address.conf";
  char entry[64] = "";
  platform::GetProfileString("InternetClient", "s1", "", entry, sizeof entry, address);
  // Client address entries take the form host/port.
  EXPECT_STREQ(entry, "127.0.0.1/2222");
  platform::GetProfileString("SDHFastFTP", "s1", "", entry, sizeof entry, address);
  // The fast FTP entry keeps its earlier value, because only --server-port was changed.
  EXPECT_STREQ(entry, "127.0.0.1/20041");

  ASSERT_EQ(RunProgram({SetupTool(), "--root", root.path(), "--pin", "1234", "--force",
                        "--gate-port", "9200", "--ext-ftp-right"},
                       {}, &out),
            0)
      << out;
  EXPECT_EQ(KeptFiles(root), kept);
  // 0x23f0 is 9200. KestraPort still holds the 2222 set by the run before.
  EXPECT_EQ(RegValue(root, "GatePort"), "dword:000023f0");
  EXPECT_EQ(RegValue(root, "KestraPort"), "dword:000008ae");
  EXPECT_EQ(RegValue(root, "ExtFtpRight"), "\"1\"");

  // What a change cannot do without remaking the instance is refused, and changes nothing.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"--pin", "9999"}, "does not open"},
      {{"--pin", "1234", "--cert-kind", "0"}, "keeps its certificate"},
      {{"--pin", "1234", "--gate-user", "gate2"}, "gate1"},
      {{"--pin", "1234", "--device", "other"}, "soft"},
  };
  const std::string reg = ReadFile(root.Sub("etc/veldgate/VELDBASE.reg"));
  for (const auto& c : refused) {
    // Every case also asks for --gate-port 9300, a change that is accepted on its own. The
    // byte-for-byte registry comparison therefore shows the whole run was rejected before anything
    // was written.
    std::vector<std::string> args = {SetupTool(), "--root",      root.path(),
                                     "--force",   "--gate-port", "9300"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunProgram(args, {}, &out), 1) << c.says;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(KeptFiles(root), kept);
    EXPECT_EQ(ReadFile(root.Sub("etc/veldgate/VELDBASE.reg")), reg);
  }
}

TEST(SetupToolTest, ImportsAnExistingCertificateAndKey) {
  TempRoot root;
  std::string out;
  const std::string dir = root.path() + "/";
  // The shell step builds a CA (RSA 2048, self-signed, 30 days) and a 1024-bit gateway key whose
  // request has CN branch7 and a serialNumber, then signs that request with the CA. openssl's
  // chatter on stderr is discarded.
  ASSERT_EQ(Shell("cd " + dir +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                      " -subj /CN=ca -days 30 2>/dev/null"
                      " && openssl req -newkey rsa:1024 -nodes -keyout gw.key -out gw.csr"
                      " -subj /CN=branch7/serialNumber=0123456789ABCDEF01 2>/dev/null"
                      " && openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -days 30"
                      " -out gw.pem 2>/dev/null",
                  &out),
            0)
      << out;
  // No --gate-user is given; the output shows the gate user is taken from the certificate's
  // commonName.
  ASSERT_EQ(
      RunProgram({SetupTool(), "--root", root.Sub("inst"), "--pin", "1234", "--import-cert",
                  dir + "gw.pem", "--import-key", dir + "gw.key", "--import-root", dir + "ca.pem"},
                 {}, &out),
      0)
      << out;
  EXPECT_NE(out.find("veldgate -debug branch7"), std::string::npos) << out;
  ASSERT_EQ(Shell("openssl x509 -inform DER -in " + root.Sub("inst/var/lib/veldgate/ssl/soft/") +
                      "signcert.der -noout -subject",
                  &out),
            0);
  EXPECT_NE(out.find("CN = branch7"), std::string::npos) << out;

  // A key that is not the certificate's, or a gate user the certificate does not name,
  // is refused.
  ASSERT_EQ(Shell("cd " + dir + " && openssl genrsa -out other.key 1024 2>/dev/null", &out), 0);
  // Each refused import uses its own fresh root, so an existing instance cannot be the reason for
  // the refusal.
  EXPECT_EQ(RunProgram({SetupTool(), "--root", root.Sub("inst2"), "--pin", "1234", "--import-cert",
                        dir + "gw.pem", "--import-key", dir + "other.key", "--import-root",
                        dir + "ca.pem"},
                       {}, &out),
            1);
  EXPECT_NE(out.find("does not belong"), std::string::npos) << out;
  // The given gate user gate1 differs from the certificate's branch7, and the message must name
  // branch7.
  EXPECT_EQ(RunProgram({SetupTool(), "--root", root.Sub("inst3"), "--pin", "1234", "--gate-user",
                        "gate1", "--import-cert", dir + "gw.pem", "--import-key", dir + "gw.key",
                        "--import-root", dir + "ca.pem"},
                       {}, &out),
            1);
  EXPECT_NE(out.find("branch7"), std::string::npos) << out;
}

TEST(SetupToolTest, HelpExplainsEveryOption) {
  std::string out;
  ASSERT_EQ(RunProgram({SetupTool(), "--help"}, {}, &out), 0);
  for (const char* option :
       {"--root", "--gate-user", "--pin", "--cert-kind", "--import-cert", "--import-key",
        "--import-root", "--gate-port", "--fast-ftp-port", "--listen-address", "--server-host",
        "--server-port", "--sample-device", "--force"}) {
    // Each option must appear somewhere in the --help text.
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
  // The gate user "toolongname" is 11 characters; the run must exit 1 and state the limit of 8.
  EXPECT_EQ(RunProgram({SetupTool(), "--root", "/nonexistent-root", "--gate-user", "toolongname",
                        "--pin", "1"},
                       {}, &out),
            1);
  EXPECT_NE(out.find("at most 8"), std::string::npos) << out;
}

}  // namespace
}  // namespace veld

namespace veld {
namespace {

// The people given to veldgate-setup land in the encrypted tables, readable under the PIN,
// with the password digests a client computes.
TEST(SetupPeopleTest, OperatorsGroupsAndRightsLandInTheTables) {
  testing::TempRoot root;
  std::string out;
  ASSERT_EQ(testing::RunProgram(
                {testing::BinDir() + "/veldgate-setup", "--root", root.path(), "--gate-user",
                 "GATE0001", "--pin", "1234", "--operator", "op1:secret1:grp1", "--group",
                 "grp1:leader", "--service-right", "op1:BANK:QUOTE"},
                {}, &out),
            0)
      << out;
  // The summary counts one of each kind given on the command line.
  EXPECT_NE(out.find("added 1 operator(s), 1 group(s) and 1 service right(s)"), std::string::npos);

  std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger log(*clock);
  log.SetConsole(nullptr);
  std::mutex serial_lock;
  const std::string gate_path = root.Sub("var/lib/veldgate/");
  // The PIN as the tables expect it: padded with spaces to eight characters plus the terminating
  // NUL.
  const char pin[9] = "1234    ";
  RightTableSet set(gate_path, pin, log, serial_lock);
  // The load functions signal success with 1.
  ASSERT_EQ(LoadUserTable(set, pin), 1);
  ASSERT_EQ(LoadGroupTable(set, pin), 1);
  ASSERT_EQ(LoadUserRightTable(set, pin), 1);
  UserRecord* user = set.UserList.GetHeadData();
  // Codes are padded with spaces to eight characters: "op1" becomes "op1" plus five spaces.
  EXPECT_STREQ(user->UserCode, "op1     ");
  EXPECT_STREQ(user->GroupCode, "grp1    ");
  // The stored digest must equal qelt::PasswordDigest of the plain password, so a client computing
  // it can log on.
  EXPECT_EQ(std::string(user->PasswordDigest), qelt::PasswordDigest("secret1"));
  EXPECT_EQ(std::string(set.GroupList.GetHeadData()->PasswordDigest),
            qelt::PasswordDigest("leader"));
  UserRightRecord* right = set.UserRightList.GetHeadData();
  // ServiceDomain is padded to sixteen characters.
  EXPECT_STREQ(right->ServiceDomain, "BANK            ");
  EXPECT_EQ(right->RightKind, 'S');

  // A malformed operator exits with 2, not 1, and the message shows the expected CODE:PASSWORD
  // form.
  EXPECT_EQ(testing::RunProgram({testing::BinDir() + "/veldgate-setup", "--root", root.path(),
                                 "--pin", "1234", "--force", "--operator", "nopassword"},
                                {}, &out),
            2);
  EXPECT_NE(out.find("CODE:PASSWORD"), std::string::npos) << out;
}

// File rights and file services given to veldgate-setup land in the file-right tables and
// the extended-right table, and switch the file checks on.
TEST(SetupPeopleTest, FileRightsLandInTheTables) {
  testing::TempRoot root;
  std::string out;
  // A pattern may contain ':'. In "group:grp1:********:a:b*:1111", the code is grp1, the class is
  // ********, the pattern is "a:b*" and the rights are 1111.
  ASSERT_EQ(
      testing::RunProgram(
          {testing::BinDir() + "/veldgate-setup", "--root", root.path(), "--gate-user", "GATE0001",
           "--pin", "1234", "--ext-ftp-right", "--ext-right", "FILE:UPLOAD:01:0", "--ftp-right",
           "user:op1:MAIL1:*.txt:1100", "--ftp-right", "group:grp1:********:a:b*:1111"},
          {}, &out),
      0)
      << out;
  EXPECT_NE(out.find("added 2 file right(s) and 1 file service(s)"), std::string::npos) << out;
  const std::string gate_path = root.Sub("var/lib/veldgate/");
  // Colons in --ext-right become '|' in the table file, one line per entry.
  EXPECT_EQ(testing::ReadFile(gate_path + "Data/ExtRightTable.dat"), "FILE|UPLOAD|01|0\n");
  EXPECT_NE(testing::ReadFile(root.Sub("etc/veldgate/VELDBASE.reg")).find("\"ExtFtpRight\"=\"1\""),
            std::string::npos);

  std::unique_ptr<platform::Clock> clock = platform::NewSystemClock();
  GateLogger log(*clock);
  log.SetConsole(nullptr);
  std::mutex serial_lock;
  const char pin[9] = "1234    ";
  RightTableSet set(gate_path, pin, log, serial_lock);
  ASSERT_EQ(LoadUserFtpRightTable(set, pin), 1);
  ASSERT_EQ(LoadGroupFtpRightTable(set, pin), 1);
  const FtpRightRecord* user = set.UserFtpRightList.GetHeadData();
  EXPECT_STREQ(user->Code, "op1     ");
  EXPECT_STREQ(user->FileClass, "MAIL1   ");
  // The pattern field is space-padded to a length not checked here, so only the text plus one
  // space is compared.
  EXPECT_EQ(std::string(user->PathPattern).substr(0, 6), "*.txt ");
  EXPECT_STREQ(user->Rights, "1100");
  const FtpRightRecord* group = set.GroupFtpRightList.GetHeadData();
  // Eight asterisks fill the whole class field, so no padding follows.
  EXPECT_STREQ(group->FileClass, "********");
  EXPECT_EQ(std::string(group->PathPattern).substr(0, 5), "a:b* ");

  // Rights must name all four operations: a short text would deny the missing ones.
  EXPECT_EQ(testing::RunProgram({testing::BinDir() + "/veldgate-setup", "--root", root.path(),
                                 "--pin", "1234", "--force", "--ftp-right", "user:op1:M:*:11"},
                                {}, &out),
            2);
  EXPECT_NE(out.find("RIGHTS"), std::string::npos) << out;
}

}  // namespace
}  // namespace veld
