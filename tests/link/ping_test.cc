/*
 * Tests the link layer's network helpers. IsEchoReply, IcmpEcho, IsPlainHost and HookCommand are
 * checked as plain functions. On a LinkTest gateway, PingHost, DialUp, HangUp and PrepareDialEntry
 * are checked; they run commands taken from registry settings that SetText fills. Each such
 * command is a shell script made by Script, which appends its arguments to a record file, so a
 * test reads back exactly which commands ran and with what arguments. Tests that need a real ICMP
 * socket skip when IcmpAvailable reports none.
 */
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/connect.h"
#include "link/dialup.h"
#include "link/link_fixture.h"
#include "platform/file_util.h"
#include "platform/icmp.h"

namespace veld {
namespace {

TEST(IcmpReplyTest, OnlyTheMatchingEchoReplyCounts) {
  // IPv4 header (20 bytes, protocol ICMP) followed by an ICMP message.
  auto packet = [](unsigned char type, uint16_t id, uint16_t sequence, bool ip) {
    // The ICMP part is type, a zero code, a zero checksum, then id and sequence in big-endian
    // order. `ip` prepends a 20-byte IPv4 header, as a raw socket delivers it.
    std::vector<unsigned char> p;
    if (ip) {
      p = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    }
    std::vector<unsigned char> icmp = {type,
                                       0,
                                       0,
                                       0,
                                       static_cast<unsigned char>(id >> 8),
                                       static_cast<unsigned char>(id),
                                       static_cast<unsigned char>(sequence >> 8),
                                       static_cast<unsigned char>(sequence)};
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
  };
  struct Case {
    std::vector<unsigned char> bytes;
    bool raw;
    bool expected;
    const char* what;
  };
  std::vector<unsigned char> short_ip = packet(0, 7, 9, true);
  // 27 bytes is one short of the 20-byte header plus the 8-byte ICMP message.
  short_ip.resize(27);
  std::vector<unsigned char> options = packet(0, 7, 9, true);
  options[0] = 0x46;  // a 24-byte header: the ICMP part would start past the end
  const Case cases[] = {
      {packet(0, 7, 9, true), true, true, "raw reply"},
      {packet(8, 7, 9, true), true, false, "our own request seen on loopback"},
      {packet(0, 8, 9, true), true, false, "another process's id"},
      {packet(0, 7, 10, true), true, false, "another sequence"},
      {packet(3, 7, 9, true), true, false, "destination unreachable"},
      {short_ip, true, false, "cut short"},
      {options, true, false, "header longer than the packet"},
      {packet(0, 1234, 9, false), false, true, "datagram reply, id chosen by the kernel"},
      {packet(0, 7, 8, false), false, false, "datagram, other sequence"},
      {{0, 0, 0}, false, false, "datagram, too short"},
  };
  for (const Case& c : cases) {
    // Every case is checked against id 7 and sequence 9. On datagram sockets the id is not
    // compared, so 1234 still matches.
    EXPECT_EQ(platform::IsEchoReply(c.bytes.data(), c.bytes.size(), c.raw, 7, 9), c.expected)
        << c.what;
  }
}

TEST(IcmpEchoTest, LoopbackAnswers) {
  if (!platform::IcmpAvailable()) GTEST_SKIP() << "no ICMP socket may be opened here";
  // Asks the loopback address with a 3000 timeout and expects 1 for an answer.
  EXPECT_EQ(platform::IcmpEcho(htonl(INADDR_LOOPBACK), 3000), 1);
}

TEST(PlainHostTest, OnlyAddressesAndHostNames) {
  struct Case {
    const char* host;
    bool plain;
  };
  // Accepted are dotted IPv4 addresses and names made of letters, digits and inner hyphens.
  // Rejected are empty text, a leading hyphen, an empty label, a label starting with a hyphen,
  // shell characters, spaces, a trailing dot, slashes and non-ASCII bytes.
  const Case cases[] = {
      {"10.1.2.3", true},
      {"kestra.example.com", true},
      {"host-1", true},
      {"localhost", true},
      {"", false},
      {"-n", false},
      {"a..b", false},
      {"a.-b", false},
      {"10.0.0.1;reboot", false},
      {"$(reboot)", false},
      {"a b", false},
      {"host.", false},
      {"10.0.0.1 x", false},
      {"\xb5\xc7\xbc\xc7", false},
      {"a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainHost(c.host), c.plain) << c.host;
}

TEST(HookCommandTest, SplitsOnSpacesAndKeepsTheArgumentWhole) {
  struct Case {
    const char* command;
    const char* argument;
    std::vector<std::string> argv;
  };
  // The command is split on runs of spaces, with empty pieces dropped. Each %s becomes the whole
  // argument even when it holds spaces or ';', also inside a word and more than once. An empty
  // command gives no argv.
  const Case cases[] = {
      {"pon %s", "GateDialup", {"pon", "GateDialup"}},
      {"poff  %s ", "Branch Line", {"poff", "Branch Line"}},
      {"ip route del %s", "10.0.0.1;reboot", {"ip", "route", "del", "10.0.0.1;reboot"}},
      {"/bin/dial --name=%s -v", "a", {"/bin/dial", "--name=a", "-v"}},
      {"hook %s %s", "x", {"hook", "x", "x"}},
      {"", "x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(HookCommand(c.command, c.argument), c.argv) << c.command;
}

class PingHostTest : public testing::LinkTest {};

TEST_F(PingHostTest, DialUpNetworkDeletesTheHostRouteAroundAnAnsweredPing) {
  if (!platform::IcmpAvailable()) GTEST_SKIP() << "no ICMP socket may be opened here";
  std::string record = root_.Sub("route.txt");
  std::string script = Script("route", record, 0);
  // The script records its arguments, so each route deletion leaves "del", the host and "--" in
  // the record.
  SetText("RouteDeleteCommand", script + " del %s");
  g_->GateConfig.NetType = kNetDialUp;
  EXPECT_EQ(PingHost(*g_, "127.0.0.1"), 1);
  // Two deletions are recorded for one answered ping, each logged as a "system" line.
  EXPECT_EQ(testing::ReadFile(record), "del\n127.0.0.1\n--\ndel\n127.0.0.1\n--\n");
  EXPECT_EQ(LogCount("system " + script + " del 127.0.0.1\r\n"), 2);
  EXPECT_TRUE(LogHas("Ping 127.0.0.1!\r\n"));

  // Other networks leave the routes alone.
  g_->GateConfig.NetType = kNetDdn;
  EXPECT_EQ(PingHost(*g_, "127.0.0.1"), 1);
  // On a DDN network the count stays at 2, so no route command ran.
  EXPECT_EQ(LogCount("system "), 2);
}

TEST_F(PingHostTest, HostThatIsNotPlainNeverReachesACommand) {
  std::string record = root_.Sub("route.txt");
  SetText("RouteDeleteCommand", Script("route", record, 0) + " %s");
  g_->GateConfig.NetType = kNetDialUp;
  const std::string marker = root_.Sub("owned");
  const std::string host = "1;touch " + marker;  // 30 characters at most in a table entry
  // Returns 0 with a 200 timeout. Neither the route script nor the shell text in the host runs:
  // both the record and the marker file stay empty.
  EXPECT_EQ(PingHost(*g_, host.c_str(), 200), 0);
  EXPECT_EQ(testing::ReadFile(record), "");
  EXPECT_EQ(testing::ReadFile(marker), "");
  EXPECT_TRUE(LogHas("route delete skipped: host " + host));
  EXPECT_FALSE(LogHas("system "));
}

TEST_F(PingHostTest, StartUpHelpersLogTheirOutcome) {
  // Returns 0 and logs that it falls back to dialling. InitIcmp reports 1 only where an ICMP
  // socket can be opened.
  EXPECT_EQ(InitWinInet(*g_), 0);
  EXPECT_TRUE(LogHas("Can not open wininet.DLL,VELD use RasDial!\r\n"));
  EXPECT_EQ(InitIcmp(*g_), platform::IcmpAvailable() ? 1 : 0);
}

// The dial-up link's id follows the dial and the hang-up: only a link that is up is
// hung up, and one whose hang-up failed stays marked so that the next one tries again.
TEST_F(PingHostTest, HangUpDropsOnlyALinkThatIsUp) {
  std::string record = root_.Sub("hangup.txt");
  snprintf(g_->GateConfig.DialUpName, sizeof g_->GateConfig.DialUpName, "%s", "Branch Line");
  SetText("HangUpCommand", Script("poff-ok", record, 0) + " %s");
  // Nothing has been dialled yet, so the hang-up command is not run and nothing is logged.
  HangUp(*g_);
  EXPECT_FALSE(platform::FileExists(record));
  EXPECT_FALSE(LogHas("RasHangUp"));

  SetText("DialCommand", Script("dial-fail", root_.Sub("dial.txt"), 1) + " %s");
  EXPECT_EQ(DialUp(*g_, g_->GateConfig), 0);
  // A dial whose command exits with 1 leaves the link id at 0.
  EXPECT_EQ(g_->dialConnection.load(), 0u);
  SetText("DialCommand", Script("dial-ok", root_.Sub("dial.txt"), 0) + " %s");
  EXPECT_EQ(DialUp(*g_, g_->GateConfig), 1);
  EXPECT_EQ(g_->dialConnection.load(), kDialConnectionMarker);

  SetText("HangUpCommand", root_.Sub("missing-program") + " %s");
  // The hang-up program does not exist, so the hang-up fails, the plain failure line is logged and
  // the marker stays for the next try.
  HangUp(*g_);
  EXPECT_TRUE(LogHas("RasHangUp! \r\n"));
  EXPECT_EQ(g_->dialConnection.load(), kDialConnectionMarker);

  SetText("HangUpCommand", Script("poff-ok", record, 0) + " %s");
  HangUp(*g_);
  // The dial-up name reaches the script as one argument despite its space. A successful hang-up
  // clears the id, so the following call logs nothing more.
  EXPECT_EQ(testing::ReadFile(record), "Branch Line\n--\n");
  EXPECT_TRUE(LogHas("RasHangUp:GateDialUp! \r\n"));
  EXPECT_EQ(g_->dialConnection.load(), 0u);
  HangUp(*g_);
  EXPECT_EQ(LogCount("RasHangUp:GateDialUp! \r\n"), 1);
}

TEST_F(PingHostTest, DialEntryIsWrittenOnlyWithPppdAndSafeTexts) {
  // A stand-in pppd on PATH makes the entry worth writing.
  std::string bin = root_.Sub("bin");
  testing::WriteFile(bin + "/pppd", "#!/bin/sh\nexit 0\n");
  chmod((bin + "/pppd").c_str(), 0755);
  std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  PrepareDialEntry(*g_, "GateDialup", "5551234", "remote", "pw", "/dev/ttyS0");
  // A phone number holding a quote and a newline is refused, as is a name leading out of the peers
  // directory. Each refusal logs "not written", which makes two.
  PrepareDialEntry(*g_, "Evil", "555\"\nplugin x.so", "remote", "pw", "");
  PrepareDialEntry(*g_, "../escape", "5551234", "remote", "pw", "");
  setenv("PATH", old_path.c_str(), 1);

  std::string peers = root_.Sub("etc/ppp/peers/");
  std::string entry = testing::ReadFile(peers + "GateDialup");
  EXPECT_NE(entry.find("/dev/ttyS0\n"), std::string::npos);
  EXPECT_NE(entry.find("ATDT5551234"), std::string::npos);
  EXPECT_NE(entry.find("user \"remote\"\npassword \"pw\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((peers + "GateDialup").c_str(), &st), 0);
  // The entry holds the password, so it must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(peers + "Evil"), "");
  EXPECT_EQ(testing::ReadFile(root_.Sub("etc/ppp/escape")), "");
  EXPECT_EQ(LogCount("not written"), 2);
}

}  // namespace
}  // namespace veld
