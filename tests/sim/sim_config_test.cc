// The simulator's configuration file: what it reads and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "kestra-sim/sim_config.h"
#include "kestra-sim/sim_paths.h"
#include "support/test_support.h"

namespace veld::sim {
namespace {

using veld::testing::TempRoot;
using veld::testing::WriteFile;

constexpr const char* kServer =
    "[Server]\nCertificate = server.pem\nPrivateKey = /abs/server.key\nCaCertificate = ca.pem\n";

// The loader resolves relative Server names against the folder of the ini file and keeps absolute
// ones as written. A trailing slash is added to FilesDir. Trailing blanks are trimmed from the
// gate password "secret ". "*" is kept as an ordinary user entry. A Hall value is a ';'-separated
// list of domain/name/type/kind rights. An empty value gives an account with no rights. A switch
// left out of Behaviour, such as CloseMidFrame, stays false.
TEST(SimConfig, ReadsEverySectionWithNamesRelativeToTheFile) {
  TempRoot root;
  WriteFile(root.Sub("sim.ini"),
            std::string(kServer) +
                "TableVersion = 2026010199\nFilesDir = served\nMaxFrame = 1024\nTlsPort = 7001\n"
                "[Gates]\nGATE0001 = secret \n[Users]\nOPER01 = 1\n* = 1\n"
                "[Hall]\nOPER01 = KESTRA/QUERY/01/1; KESTRA/TRADE/02/2\nOPER02 =\n"
                "[Behaviour]\nRefuseLogon = 1\nDelayReplyMs = 250\nForceZip = 2\n"
                "TransSigFlag = 1\nHallRefuse = 12\n");
  SimConfig c;
  std::string error;
  ASSERT_TRUE(LoadSimConfig(root.Sub("sim.ini"), &c, &error)) << error;
  EXPECT_EQ(c.certificate, root.Sub("server.pem"));
  EXPECT_EQ(c.private_key, "/abs/server.key");
  EXPECT_EQ(c.files_dir, root.Sub("served/"));
  EXPECT_EQ(c.table_version, "2026010199");
  EXPECT_EQ(c.max_frame, 1024u);
  EXPECT_EQ(c.tls_port, 7001);
  EXPECT_EQ(c.gates.at("GATE0001"), "secret");
  // The loader's order of users is not relied on, so the list is sorted before it is compared.
  std::sort(c.users.begin(), c.users.end());
  EXPECT_EQ(c.users, (std::vector<std::string>{"*", "OPER01"}));
  ASSERT_EQ(c.hall.at("OPER01").size(), 2u);
  // "KESTRA/TRADE/02/2" splits into domain, name, type and a single-character kind, so the second
  // right has name TRADE and kind '2'.
  EXPECT_EQ(c.hall.at("OPER01")[1].name, "TRADE");
  EXPECT_EQ(c.hall.at("OPER01")[1].kind, '2');
  EXPECT_TRUE(c.hall.at("OPER02").empty());
  EXPECT_TRUE(c.behaviour.refuse_logon);
  EXPECT_FALSE(c.behaviour.close_mid_frame);
  EXPECT_EQ(c.behaviour.delay_reply_ms, 250);
  EXPECT_EQ(c.behaviour.force_zip, '2');
  EXPECT_EQ(c.behaviour.trans_sig_flag, '1');
  EXPECT_EQ(c.behaviour.hall_refuse, 12);
}

// Each case starts from the valid Server section and spoils one value. The gate name GATE00001 and
// the password 123456789 are both nine characters long. The bad right has three parts instead of
// four. ForceZip accepts no '3'. HallRefuse 10000 does not fit the refusal code.
TEST(SimConfig, RefusesMalformedValues) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no certificate", "[Server]\nPrivateKey = k\nCaCertificate = c\n"},
      {"short table version", std::string(kServer) + "TableVersion = 123\n"},
      {"port out of range", std::string(kServer) + "FtpPort = 70000\n"},
      {"port not a number", std::string(kServer) + "HttpsPort = 80x\n"},
      {"tiny frame limit", std::string(kServer) + "MaxFrame = 10\n"},
      {"long gate name", std::string(kServer) + "[Gates]\nGATE00001 = x\n"},
      {"long gate password", std::string(kServer) + "[Gates]\nGATE0001 = 123456789\n"},
      {"bad right", std::string(kServer) + "[Hall]\nOPER01 = KESTRA/QUERY/01\n"},
      {"bad zip form", std::string(kServer) + "[Behaviour]\nForceZip = 3\n"},
      {"negative delay", std::string(kServer) + "[Behaviour]\nDelayReplyMs = -5\n"},
      {"hall refusal code", std::string(kServer) + "[Behaviour]\nHallRefuse = 10000\n"},
  };
  TempRoot root;
  // Each case overwrites the same bad.ini, so no case sees an earlier case's text.
  for (const auto& c : cases) {
    WriteFile(root.Sub("bad.ini"), c.text);
    SimConfig config;
    std::string error;
    EXPECT_FALSE(LoadSimConfig(root.Sub("bad.ini"), &config, &error)) << c.what;
    // A refusal must always come with a message for the caller to report.
    EXPECT_FALSE(error.empty()) << c.what;
  }
  SimConfig config;
  std::string error;
  // A file that does not exist is refused as well.
  EXPECT_FALSE(LoadSimConfig(root.Sub("missing.ini"), &config, &error));
}

// A peer name may use '\' or '/' as its separator and is placed under the served folder. An empty
// result means the name is refused. That happens for any parent step, a leading separator, an
// empty component as in "a\\\\b", a "." component, a trailing separator, or an empty name.
TEST(SimPaths, KeepsPeerNamesInsideTheServedFolder) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"Config\\address.conf", "/srv/Config/address.conf"},
      {"MBOX/a.txt", "/srv/MBOX/a.txt"},
      {"..\\x", ""},
      {"a\\..\\..\\x", ""},
      {"\\etc\\passwd", ""},
      {"/etc/passwd", ""},
      {"a\\\\b", ""},
      {"a\\.", ""},
      {"dir\\", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServedPath("/srv/", c.name), c.path) << c.name;
  // A name with an embedded NUL is built with an explicit length, because a C string would stop at
  // the NUL.
  EXPECT_EQ(ServedPath("/srv/", std::string("a\0b", 3)), "");
}

}  // namespace
}  // namespace veld::sim
