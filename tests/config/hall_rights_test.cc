/*
 * Checks the business-hall rights configuration. LoadYytqxConf reads a count from the [yytqx]
 * section and then one numbered section per entry into a YytqxList, padding or cutting each field
 * to its width. IsWsyytRight checks a user's right record against that list. LoadWsyytServerList
 * fills an address list from the section that matches a network type.
 */
#include "config/hall_rights.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace veld {
namespace {

// The lists hold raw pointers, so these wrappers free every entry when a test ends.
struct OwnedRights : YytqxList {
  ~OwnedRights() { DeleteAll(); }
};
struct OwnedServers : AddrList {
  ~OwnedServers() { DeleteAll(); }
};

// Copies the entry pointers head first, so that they can be indexed.
std::vector<const YytqxEntry*> Entries(const YytqxList& list) {
  return std::vector<const YytqxEntry*>(list.begin(), list.end());
}

UserRightRecord Right(const char* domain, const char* name, const char* type, char kind) {
  UserRightRecord r{};
  // "%-16s" pads the name with spaces to 16 characters, and snprintf cuts anything longer to fit
  // the field.
  snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%-16s", domain);
  snprintf(r.ServiceName, sizeof r.ServiceName, "%-16s", name);
  snprintf(r.ServiceType, sizeof r.ServiceType, "%s", type);
  r.RightKind = kind;
  return r;
}

TEST(HallRightsTest, EveryNumberedSectionGivesAnEntryInOrderCutToItsWidths) {
  testing::TempRoot root;
  const std::string path = root.Sub("yytqx.conf");
  const std::string long_desc(300, 'd');
  testing::WriteFile(path,
                     "[yytqx]\nNUMBER=3\n"
                     "[yytqx_1]\ndomain=KESTRA   \nname=QUERY\ntype=01\ncs=1x\ndesc=query\n"
                     "[yytqx_3]\ndomain=ABCDEFGHIJKLMNOPQRS\nname=NAME_LONGER_THAN_16\n"
                     "type=123\ncs=2\ndesc=" +
                         long_desc + "\n");
  OwnedRights list;
  // This entry must disappear, because a load replaces the whole list.
  list.AddHead(new YytqxEntry{});  // a load replaces what the list held
  ASSERT_EQ(LoadYytqxConf(path.c_str(), &list), 1);
  const auto e = Entries(list);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_STREQ(e[0]->ServiceDomain, "KESTRA          ");
  EXPECT_STREQ(e[0]->ServiceName, "QUERY           ");
  EXPECT_STREQ(e[0]->ServiceType, "01");
  EXPECT_EQ(e[0]->Kind, '1');
  EXPECT_STREQ(e[0]->Description, "query");
  // A missing section still counts, with blank fields.
  EXPECT_STREQ(e[1]->ServiceDomain, std::string(16, ' ').c_str());
  EXPECT_STREQ(e[1]->ServiceType, "  ");
  EXPECT_EQ(e[1]->Kind, '\0');
  // The 19-character domain is cut to 16, type "123" to 2, the 300-character description to 255,
  // and cs "1x" of the first entry gave Kind '1'.
  EXPECT_STREQ(e[2]->ServiceDomain, "ABCDEFGHIJKLMNOP");
  EXPECT_STREQ(e[2]->ServiceName, "NAME_LONGER_THAN");
  EXPECT_STREQ(e[2]->ServiceType, "12");
  EXPECT_EQ(std::string(e[2]->Description), long_desc.substr(0, 255));

  // A missing file still counts as a successful load of zero entries; only a null path returns 0.
  ASSERT_EQ(LoadYytqxConf(root.Sub("missing.conf").c_str(), &list), 1);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(LoadYytqxConf(nullptr, &list), 0);
}

TEST(HallRightsTest, ARightBelongsToTheHallOnlyWhenAllFourFieldsMatch) {
  testing::TempRoot root;
  const std::string path = root.Sub("yytqx.conf");
  testing::WriteFile(path,
                     "[yytqx]\nNUMBER=2\n[yytqx_1]\ndomain=KESTRA\nname=QUERY\ntype=01\ncs=1\n"
                     "[yytqx_2]\ndomain=KESTRA\nname=TRADE\ntype=**\ncs=2\n");
  OwnedRights list;
  // An empty list grants nothing.
  EXPECT_EQ(IsWsyytRight(list, Right("KESTRA", "QUERY", "01", '1')), 0);  // empty list
  ASSERT_EQ(LoadYytqxConf(path.c_str(), &list), 1);
  const struct {
    UserRightRecord right;
    int expected;
  } cases[] = {
      {Right("KESTRA", "QUERY", "01", '1'), 1},
      {Right("KESTRA", "QUERY", "01", '2'), 0},  // another kind
      {Right("KESTRA", "QUERY", "02", '1'), 0},
      {Right("KESTRA", "QUERY", "**", '1'), 0},  // "**" matches only an entry of "**"
      {Right("KESTRA", "TRADE", "**", '2'), 1},
      {Right("KESTRA", "TRADE", "05", '2'), 0},
      {Right("kestra", "QUERY", "01", '1'), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWsyytRight(list, c.right), c.expected)
        << c.right.ServiceName << c.right.ServiceType << c.right.RightKind;
  }
}

TEST(HallRightsTest, ServersComeFromTheSectionOfTheNetworkType) {
  testing::TempRoot root;
  const std::string path = root.Sub("address.conf");
  testing::WriteFile(path,
                     "[WSYYT_InternetClient]\nNUMBER=1\ns1=10.0.0.3/443\n"
                     "[WSYYT_DDNClient]\nNUMBER=1\ns1=10.0.0.1/80\n");
  OwnedServers list;
  // Network type 3 selects the WSYYT_InternetClient section, and each sN value is host/port.
  ASSERT_EQ(LoadWsyytServerList(path.c_str(), 3, &list), 1);
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_STREQ(list.GetHeadData()->host, "10.0.0.3");
  EXPECT_EQ(list.GetHeadData()->port, 443);
  // A network type without a business-hall section loads nothing.
  EXPECT_EQ(LoadWsyytServerList(path.c_str(), 4, &list), 0);
  // A load that finds no section still empties the list.
  EXPECT_EQ(list.GetCount(), 0);
}

}  // namespace
}  // namespace veld
