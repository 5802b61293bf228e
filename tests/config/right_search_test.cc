/*
 * Tests the right-table search helpers: CodesEqual's code comparison, FindUser's single lookup,
 * the continued searches that walk a list from the head and report each hit's node index through a
 * position argument, and FindExtRight's stripped exact match. The fixture builds UserRecord,
 * UserRightRecord, FtpRightRecord and ExtRightRecord lists by adding at the head, so each expected
 * order below is the reverse of the order of the Add calls.
 */
#include "config/right_search.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace veld {
namespace {

// A field shorter than eight counts as space-padded and anything past the eighth character is
// ignored, so "OPER000" pads to "OPER000 " and still differs from "OPER0001" in its last place.
TEST(CodesEqualTest, ComparesFirstEightCharactersPaddedAndUpperCased) {
  const struct {
    const char* key;
    const char* field;
    bool equal;
  } cases[] = {
      {"abc", "ABC", true},
      {"abc", "ABC     ", true},
      {"abc     ", "ABC", true},
      {"OPER0001xy", "oper0001", true},  // a longer key counts with its first 8
      {"OPER0001", "OPER0001Z", true},
      {"abc", "ABD", false},
      {"abc", " ABC", false},  // leading spaces count
      {"", "        ", true},
      {"OPER000", "OPER0001", false},
      // A GBK character whose second byte is a lower-case letter is not changed.
      {"\xb0\x61", "\xb0\x41", false},
      {"\xb0\x61x", "\xb0\x61X", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodesEqual(c.key, c.field), c.equal) << c.key << " / " << c.field;
  }
  // A null key yields false instead of a match.
  EXPECT_FALSE(CodesEqual(nullptr, "A"));
}

class RightSearchTest : public ::testing::Test {
 protected:
  // The Add helpers allocate records with new and hand them to the lists, so each list is emptied
  // with DeleteAll when the fixture goes away.
  ~RightSearchTest() override {
    users_.DeleteAll();
    rights_.DeleteAll();
    ftp_.DeleteAll();
    ext_.DeleteAll();
  }

  // Adds at the head, so the last added is found first.
  void AddUser(const char* group, const char* code) {
    auto* r = new UserRecord{};
    // User codes are stored space-padded to eight, which is why expectations read "G2      ";
    // rights are stored unpadded and still match because CodesEqual pads both sides.
    snprintf(r->GroupCode, sizeof r->GroupCode, "%-8s", group);
    snprintf(r->UserCode, sizeof r->UserCode, "%-8s", code);
    users_.AddHead(r);
  }
  void AddRight(const char* group, const char* user, const char* name) {
    auto* r = new UserRightRecord{};
    snprintf(r->GroupCode, sizeof r->GroupCode, "%s", group);
    snprintf(r->UserCode, sizeof r->UserCode, "%s", user);
    snprintf(r->ServiceName, sizeof r->ServiceName, "%s", name);
    rights_.AddHead(r);
  }
  void AddExt(const char* domain, const char* name, const char* type, char index) {
    auto* r = new ExtRightRecord{};
    snprintf(r->ServiceDomain, sizeof r->ServiceDomain, "%s", domain);
    snprintf(r->ServiceName, sizeof r->ServiceName, "%s", name);
    snprintf(r->ServiceType, sizeof r->ServiceType, "%s", type);
    r->RightIndex = index;
    ext_.AddHead(r);
  }

  TypedList<UserRecord> users_;
  TypedList<UserRightRecord> rights_;
  TypedList<FtpRightRecord> ftp_;
  ExtRightList ext_;
};

TEST_F(RightSearchTest, FindUserReturnsTheFirstMatchFromTheHead) {
  AddUser("G1", "ABC");
  AddUser("G2", "abc");
  AddUser("G1", "XYZ");
  // From the head the list reads XYZ, abc, ABC, so the case-blind match on "Abc" stops at abc in
  // G2 and never reaches ABC in G1.
  UserRecord* found = FindUser(users_, "Abc");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->GroupCode, "G2      ");
  EXPECT_EQ(FindUser(users_, "nobody"), nullptr);
  EXPECT_EQ(FindUser(users_, nullptr), nullptr);
}

TEST_F(RightSearchTest, ContinuedSearchVisitsEveryMatchOnceThenStops) {
  AddUser("G1", "U1");  // index 3
  AddUser("G2", "U2");  // index 2
  AddUser("g1", "U3");  // index 1
  AddUser("G3", "U4");  // index 0
  std::vector<std::string> seen;
  std::vector<int> positions;
  // kSearchStart starts at the head; after each hit pos holds that hit's index and the next call
  // resumes past it, so G1 yields U3 at 1, then U1 at 3.
  int pos = kSearchStart;
  while (UserRecord* r = NextUserOfGroup(users_, "G1", &pos)) {
    seen.push_back(r->UserCode);
    positions.push_back(pos);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"U3      ", "U1      "}));
  EXPECT_EQ(positions, (std::vector<int>{1, 3}));
  EXPECT_EQ(pos, 3);  // the last node examined
  // With pos already on the last node, another call has nothing left to examine.
  EXPECT_EQ(NextUserOfGroup(users_, "G1", &pos), nullptr);
  EXPECT_EQ(NextUserOfGroup(users_, "G1", nullptr), nullptr);

  // No match at all: the position ends on the last node.
  pos = kSearchStart;
  EXPECT_EQ(NextUserOfGroup(users_, "G9", &pos), nullptr);
  EXPECT_EQ(pos, 3);
  // An empty list leaves the position alone.
  TypedList<UserRecord> empty;
  pos = kSearchStart;
  EXPECT_EQ(NextUserOfGroup(empty, "G1", &pos), nullptr);
  EXPECT_EQ(pos, kSearchStart);
}

TEST_F(RightSearchTest, RightsAreFoundByUserCodeOrByGroupCode) {
  AddRight("G1", "U1", "A");
  AddRight("G1", "U2", "B");
  AddRight("G2", "u1", "C");
  std::string by_user, by_group;
  int pos = kSearchStart;
  while (UserRightRecord* r = NextRightOfUser(rights_, "U1", &pos)) by_user += r->ServiceName;
  pos = kSearchStart;
  while (UserRightRecord* r = NextByFirstCode(rights_, "g1      ", &pos))
    by_group += r->ServiceName;
  // From the head the list is C, B, A; NextRightOfUser matches u1 and U1 case-blind, giving "CA",
  // while NextByFirstCode keys on GroupCode, where the padded "g1      " matches both G1 rights.
  EXPECT_EQ(by_user, "CA");
  EXPECT_EQ(by_group, "BA");

  auto* ftp = new FtpRightRecord{};
  snprintf(ftp->Code, sizeof ftp->Code, "OPER0001");
  ftp_.AddHead(ftp);
  pos = kSearchStart;
  // NextByFirstCode also takes the FTP list, comparing its Code field; only the key's first eight
  // characters count, so the over-long key matches at node 0.
  EXPECT_EQ(NextByFirstCode(ftp_, "oper0001TOOLONG", &pos), ftp);
  EXPECT_EQ(pos, 0);
}

TEST_F(RightSearchTest, FindExtRightStripsTheKeyAndComparesExactly) {
  AddExt("FS", "UPLOAD", "01", '0');
  AddExt("FS", "upload", "01", '1');
  AddExt("FS", "UPLOAD", "01", '2');
  ExtRightRecord key{};
  snprintf(key.ServiceDomain, sizeof key.ServiceDomain, " \tFS   ");
  snprintf(key.ServiceName, sizeof key.ServiceName, "UPLOAD          ");
  snprintf(key.ServiceType, sizeof key.ServiceType, "01");
  std::string indexes;
  int pos = kSearchStart;
  while (ExtRightRecord* r = FindExtRight(ext_, &key, &pos)) indexes += r->RightIndex;
  // From the head the indexes run 2, 1, 0; the stripped key matches 2 and 0, while the lower-case
  // "upload" at 1 is skipped because this comparison does not fold case.
  EXPECT_EQ(indexes, "20");
  // FindExtRight trims the key's fields in place, so the caller's record stays stripped after the
  // search.
  EXPECT_STREQ(key.ServiceDomain, "FS");
  EXPECT_STREQ(key.ServiceName, "UPLOAD");
  // A null key returns nullptr.
  EXPECT_EQ(FindExtRight(ext_, nullptr, &pos), nullptr);
}

}  // namespace
}  // namespace veld
