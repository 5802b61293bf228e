// `veldgate --check-config` on instances made by veldgate-setup: a good one passes and is
// left exactly as it was; each kind of fault is named on a line of its own, with the exit
// status 1; a wrong command line is status 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "simulator.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veld::testing {
namespace {

// "YYYYMMDD" (UTC) of today plus `days`.
std::string DayFromToday(int days) {
  // Whole days are added as 86400 seconds each, so 10 gives the day 864000 seconds from now.
  // gmtime_r keeps the result in UTC, the zone Check sets for veldgate. The 16-byte buffer has
  // room for the eight digits and the terminator.
  time_t t = time(nullptr) + static_cast<time_t>(days) * 24 * 60 * 60;
  struct tm utc;
  gmtime_r(&t, &utc);
  char day[16];
  strftime(day, sizeof day, "%Y%m%d", &utc);
  return day;
}

// Every folder and file below `dir` with each file's content.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  // Entries are keyed by full path, so comparing trees taken before and after a run shows any path
  // that came, went or changed content. Folders have no content and stand as "/".
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    tree[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "/";
  }
  return tree;
}

// Splits on '\n' and drops the newline. A final newline adds no empty line, empty text gives none,
// and inner blank lines are kept. For "a\n\nb\n" it gives "a" (start 2), "" (start 3) and "b"
// (start 5 = size, stop).
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class CheckConfigTest : public InstanceTest {
 protected:
  // A failing ASSERT_EQ here returns only from this helper, not from the test that called it.
  // extra is passed on to SetupInstance as further options.
  void MakeInstance(const std::vector<std::string>& extra = {}) {
    std::string out;
    ASSERT_EQ(SetupInstance(root_, "GATE0001", gate_port_, sim_port_, extra, &out), 0) << out;
  }

  // Runs the check on the instance (or below `root`); its output lines in *lines.
  int Check(const std::vector<std::string>& options, std::vector<std::string>* lines,
            const std::string& root = "") {
    std::vector<std::string> args = {BinDir() + "/veldgate", "--check-config"};
    args.insert(args.end(), options.begin(), options.end());
    std::string out;
    // Certificates are dated in local time: UTC here, as veldgate-setup dates them.
    const int status = RunProgram(
        args, {"VELDGATE_ROOT=" + (root.empty() ? root_.path() : root), "TZ=UTC"}, &out, 20000);
    *lines = LinesOf(out);
    return status;
  }

  std::string RegistryFile() const { return root_.Sub("etc/veldgate/VELDBASE.reg"); }
  // The path ends in '/', so callers append names like "Data/GatePin.dat" directly.
  std::string GatePath() const { return root_.Sub("var/lib/veldgate/"); }
};

TEST_F(CheckConfigTest, GoodInstancePassesAndIsLeftAsItWas) {
  MakeInstance();
  // The snapshot is taken before both checks and compared after the second. Neither the run
  // without a PIN nor the one with it may change, add or remove anything.
  const auto before = TreeOf(root_.path());
  std::vector<std::string> lines;
  EXPECT_EQ(Check({}, &lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"note: the PIN, the private key and the permission "
                                             "tables were not checked; give --pin PIN",
                                             "no problems found"}));
  EXPECT_EQ(Check({"--pin", "1234"}, &lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"no problems found"});
  EXPECT_EQ(TreeOf(root_.path()), before);
}

TEST_F(CheckConfigTest, EachProblemIsNamedOnItsOwnLine) {
  MakeInstance();
  // A text where the central server's port belongs, and a line that is no value at all.
  std::string settings = ReadFile(RegistryFile());
  const std::string port_line = "\"KestraPort\"=dword:";
  const size_t at = settings.find(port_line);
  ASSERT_NE(at, std::string::npos);
  // Replaces from the start of the KestraPort line up to, but not including, its newline. The
  // whole value line changes and the line count stays the same.
  settings.replace(at, settings.find('\n', at) - at, "\"KestraPort\"=\"abc\"");
  settings += "GatePort=8888\n";
  WriteFile(RegistryFile(), settings);
  const int port_line_number =
      1 + static_cast<int>(std::count(settings.begin(), settings.begin() + at, '\n'));
  // The appended line ends in a newline, so the count of all newlines is its number, provided the
  // file already ended in one.
  const int last_line_number = static_cast<int>(std::count(settings.begin(), settings.end(), '\n'));
  // Asserting success makes sure the table existed, so its absence is what the check has to
  // report.
  ASSERT_EQ(std::remove((GatePath() + "Public/Config/address.conf").c_str()), 0);

  std::vector<std::string> lines;
  // PIN 9999 is not the 1234 the good instance passes with, so both the PIN file and the private
  // key report it. The whole vector is compared, so the order of the lines is fixed too.
  EXPECT_EQ(Check({"--pin", "9999"}, &lines), 1);
  const std::vector<std::string> expected = {
      RegistryFile() + " line " + std::to_string(last_line_number) +
          ": GatePort=8888: not a value line: a value line starts with \"Name\"=; line skipped",
      RegistryFile() + " line " + std::to_string(port_line_number) +
          ": \"KestraPort\"=\"abc\" is not a number; using 20040",
      GatePath() + "Data/GatePin.dat: the PIN given does not open the PIN file",
      GatePath() + "ssl/soft/signkey.der: the private key file does not decrypt with the PIN given",
      GatePath() + "Public/Config/address.conf: the server address table (AddressFile) is " +
          "missing; start-up logs on to KestraIp 127.0.0.1 port 20040 and downloads it from there",
      "5 problems found",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(CheckConfigTest, CertificateExpiredOrEndingWithinThirtyDaysIsNamedWithItsDate) {
  // Each row gives the certificate's last day and the start of what the check says about it.
  // nullptr means no problem is expected, since 60 days is past the 30-day warning.
  const struct {
    std::string not_after;
    const char* said;
  } cases[] = {{"20200131", "expired on 2020-01-31"},
               {DayFromToday(10), "expires on "},
               {DayFromToday(60), nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.not_after);
    // Each row gets a fresh root, so each case sets up and checks its own instance. root.path() is
    // passed to Check in place of the test's own root.
    TempRoot root;
    std::string out;
    ASSERT_EQ(SetupInstance(root, "GATE0001", gate_port_, sim_port_,
                            {"--not-before", "20200101", "--not-after", c.not_after}, &out),
              0)
        << out;
    std::vector<std::string> lines;
    const int status = Check({"--pin", "1234"}, &lines, root.path());
    if (c.said == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(lines, std::vector<std::string>{"no problems found"});
      continue;
    }
    EXPECT_EQ(status, 1);
    // Splits the eight digits 4-2-2 and joins them with dashes, the way the message writes the
    // day.
    std::string day =
        c.not_after.substr(0, 4) + "-" + c.not_after.substr(4, 2) + "-" + c.not_after.substr(6, 2);
    std::string expected =
        root.Sub("var/lib/veldgate/ssl/soft/signcert.der") + ": the gateway certificate " + c.said;
    // Only the expiring row's text ends in a space, so only that row gets the day and the 30-day
    // note appended. The expired row already holds its full text.
    if (expected.back() == ' ') expected += day + ", within 30 days";
    EXPECT_EQ(lines, (std::vector<std::string>{expected, "1 problem found"}));
  }
}

TEST_F(CheckConfigTest, MissingInstanceIsNamedAndNotMade) {
  const std::string nowhere = root_.Sub("nowhere");
  std::vector<std::string> lines;
  // Check is pointed at a path that was never made. It must report status 1 and must not create
  // the folder.
  EXPECT_EQ(Check({}, &lines, nowhere), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "no instance below " + nowhere + "/; make one with veldgate-setup",
                       "1 problem found"}));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(CheckConfigTest, WrongCommandLineIsStatusTwo) {
  MakeInstance();
  std::vector<std::string> lines;
  // An unknown option, --pin with no value, and an empty PIN each give status 2, not the problem
  // status 1.
  EXPECT_EQ(Check({"--bogus"}, &lines), 2);
  EXPECT_EQ(Check({"--pin"}, &lines), 2);
  EXPECT_EQ(Check({"--pin", ""}, &lines), 2);
}

}  // namespace
}  // namespace veld::testing
