/*
 * Exercises the address-table code: ParseAddrEntry splits "host/port" text into a ServerAddress,
 * LoadAddrSection reads one named section of an INI-style file into an AddrList, and the client,
 * server and fast-FTP loaders choose that section from a net type and, for clients, a kind. The
 * fixture owns one list that successive loads reuse and frees it in its destructor, so the tests
 * also show that each load replaces the previous entries.
 */
#include "config/address_table.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veld {
namespace {

// The list's entries as "host/port", head first.
std::vector<std::string> Entries(const AddrList& list) {
  // Walks the list from the head, turning each entry into "host/port" for easy comparison.
  std::vector<std::string> out;
  for (const ServerAddress* a : list)
    out.push_back(std::string(a->host) + "/" + std::to_string(a->port));
  return out;
}

TEST(AddrEntryTest, SplitsHostAndPortLikeTheTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int32_t port;
  };
  // The port is read from at most 10 characters after the first slash, a sign counting as one,
  // stops at a non-digit and saturates at INT32_MAX; hosts are cut to 30 characters; text with no
  // slash is refused.
  const Case cases[] = {
      {"10.0.0.1/20040", true, "10.0.0.1", 20040},
      {"10.0.0.1/20040   ", true, "10.0.0.1", 20040},  // trailing spaces cut
      {"kestra.example/443x", true, "kestra.example", 443},
      {"host/", true, "host", 0},
      {"/20040", true, "", 20040},
      {"a/b/c", true, "a", 0},
      {"h/123456789012", true, "h", 1234567890},  // first 10 characters only
      {"h/9999999999", true, "h", INT32_MAX},     // saturates instead of overflowing
      {"h/-9999999999", true, "h", -999999999},   // the sign counts as one of the ten
      {"h/ 21", true, "h", 21},
      {"123456789012345678901234567890123/1", true, "123456789012345678901234567890", 1},
      {"10.0.0.1", false, "", 0},
      {"", false, "", 0},
      {"     ", false, "", 0},
  };
  for (const Case& c : cases) {
    // Filled beforehand so a refused parse can be seen leaving the entry untouched.
    ServerAddress entry{"unchanged", 7};
    ASSERT_EQ(ParseAddrEntry(c.text, &entry), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_STREQ(entry.host, "unchanged");
      continue;
    }
    EXPECT_STREQ(entry.host, c.host) << c.text;
    EXPECT_EQ(entry.port, c.port) << c.text;
  }
}

class AddressTableTest : public ::testing::Test {
 protected:
  // Frees whatever the last load left in the list.
  ~AddressTableTest() override { ReleaseAddrList(&list_); }
  void Write(const std::string& content) { testing::WriteFile(path_, content); }

  testing::TempRoot root_;
  std::string path_ = root_.Sub("Public/Config/address.conf");
  AddrList list_;
};

TEST_F(AddressTableTest, SectionKeepsValidEntriesInReverseOrder) {
  // NUMBER=5 covers s1 to s5: s2 is absent, s4 has no slash, s5 is empty, and s6 lies beyond
  // NUMBER, so only s1 and s3 remain.
  Write(
      "[DDNClient]\r\nNUMBER=5\r\ns1=10.0.0.1/20040\r\ns3=10.0.0.3/20041 \r\n"
      "s4=no-slash\r\ns5=\r\ns6=10.0.0.6/1\r\n");
  // The section name is matched regardless of case, and the trailing space after s3's port is
  // dropped.
  ASSERT_EQ(LoadAddrSection(path_.c_str(), "ddnclient", &list_), 1);
  EXPECT_EQ(Entries(list_), (std::vector<std::string>{"10.0.0.3/20041", "10.0.0.1/20040"}));

  // A reload replaces the entries (the old ones are freed: the leak checker watches).
  ASSERT_EQ(LoadAddrSection(path_.c_str(), "Missing", &list_), 1);
  // A missing section still returns 1 but leaves the list empty.
  EXPECT_EQ(list_.GetCount(), 0);
  // A null path or a null list returns 0.
  EXPECT_EQ(LoadAddrSection(nullptr, "DDNClient", &list_), 0);
  EXPECT_EQ(LoadAddrSection(path_.c_str(), "DDNClient", nullptr), 0);
}

TEST_F(AddressTableTest, SectionFollowsNetTypePurposeAndCertificateKind) {
  std::string content;
  for (const char* section :
       {"DDNClient", "DDNServer", "dialupClient", "SDHFastFTP", "InternetClient",
        "InternetClient_new", "InternetServer", "InternetFastFTP"}) {
    // Each section's single entry has the section name as its host, so the head host shows which
    // section was read.
    content += std::string("[") + section + "]\nNUMBER=1\ns1=" + section + "/1\n";
  }
  Write(content);
  const char* path = path_.c_str();
  struct Case {
    int result;
    const char* host;  // "" for an empty list
  };
  auto run = [&](int result) {
    // Pairs a loader's result with the head host, or "" when the list does not hold exactly one
    // entry.
    return Case{result, list_.GetCount() == 1 ? list_.GetHeadData()->host : ""};
  };
  auto check = [&](Case got, Case want, const char* what) {
    EXPECT_EQ(got.result, want.result) << what;
    EXPECT_STREQ(got.host, want.host) << what;
  };
  // Net type 0 is DDN, 1 dial-up, 2 SDH, 3 Internet; for an Internet client, kind 1 picks the
  // "_new" section.
  check(run(LoadClientAddrList(path, 0, 0, &list_)), {1, "DDNClient"}, "DDN client");
  check(run(LoadServerAddrList(path, 0, &list_)), {1, "DDNServer"}, "DDN server");
  check(run(LoadClientAddrList(path, 1, 0, &list_)), {1, "dialupClient"}, "dial-up client");
  check(run(LoadFastFtpAddrList(path, 2, &list_)), {1, "SDHFastFTP"}, "SDH fast FTP");
  check(run(LoadClientAddrList(path, 3, 0, &list_)), {1, "InternetClient"}, "kind 0");
  check(run(LoadClientAddrList(path, 3, 1, &list_)), {1, "InternetClient_new"}, "kind 1");
  check(run(LoadServerAddrList(path, 3, &list_)), {1, "InternetServer"}, "server, kind 1");
  check(run(LoadFastFtpAddrList(path, 3, &list_)), {1, "InternetFastFTP"}, "fast FTP");
  // Net types the loaders do not know return 0 and leave the list empty.
  check(run(LoadClientAddrList(path, 5, 0, &list_)), {0, ""}, "net type 5, client");
  check(run(LoadServerAddrList(path, -1, &list_)), {0, ""}, "net type -1, server");
  check(run(LoadFastFtpAddrList(path, 4, &list_)), {0, ""}, "net type 4, fast FTP");
}

TEST_F(AddressTableTest, HugeEntryCountFromTheServerIsCapped) {
  // NUMBER is INT32_MAX, but s1000 is read while s1001 is not, so at most 1000 entries are looked
  // at; the time check shows the load stops there.
  Write("[DDNServer]\nNUMBER=2147483647\ns1=a/1\ns1000=b/2\ns1001=c/3\n");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(LoadServerAddrList(path_.c_str(), 0, &list_), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(Entries(list_), (std::vector<std::string>{"b/2", "a/1"}));
}

}  // namespace
}  // namespace veld
