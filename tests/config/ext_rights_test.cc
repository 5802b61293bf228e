/*
 * Exercises ParseExtRightLine, which reads a service domain, name, two-character type and right
 * index from one line, returning 1 for a record, 0 for a comment or blank line and -1 for a
 * refused line. LoadExtRightTable builds an ExtRightList from a file in reverse line order,
 * replaces the previous records on each load and stops at the first refused line.
 */
#include "config/ext_rights.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace veld {
namespace {

TEST(ExtRightLineTest, ParsesSkipsAndRefusesLines) {
  // A run of tabs is one separator, but a tab after '|' is a second one; leading blanks and text
  // after the index are skipped; domain and name hold up to 16 characters, the type exactly 2, the
  // index '0' to '3'.
  const struct {
    const char* line;
    int result;
    const char* domain;
    const char* name;
    const char* type;
    char index;
  } cases[] = {
      {"FS\t\tUPLOAD\t01\t2", 1, "FS", "UPLOAD", "01", '2'},
      {"  \tFS|UPLOAD|01|3 trailing text\t ", 1, "FS", "UPLOAD", "01", '3'},
      {"FS|\tUP|01|0", 1, "FS", "", "UP", '0'},  // the tab is a separator of its own
      {"0123456789ABCDEF|0123456789ABCDEF|ab|1", 1, "0123456789ABCDEF", "0123456789ABCDEF", "ab",
       '1'},
      {"||  |1", 1, "", "", "  ", '1'},
      {"# comment|a|b|1", 0, "", "", "", 0},
      {"   # indented comment", 0, "", "", "", 0},
      {"", 0, "", "", "", 0},
      {" \t ", 0, "", "", "", 0},
      {"FS|UPLOAD|01|4", -1, "", "", "", 0},
      {"FS|UPLOAD|012|1", -1, "", "", "", 0},
      {"0123456789ABCDEFG|N|01|1", -1, "", "", "", 0},
      {"FS|0123456789ABCDEFG|01|1", -1, "", "", "", 0},
      {"FS|UPLOAD|01|", -1, "", "", "", 0},
      {"FS|UPLOAD|01", -1, "", "", "", 0},
      {"FS UPLOAD 01 1", -1, "", "", "", 0},
  };
  for (const auto& c : cases) {
    ExtRightRecord r;
    // The fields are checked even for refused or skipped lines, where they must stay empty with
    // index 0.
    EXPECT_EQ(ParseExtRightLine(c.line, &r), c.result) << c.line;
    EXPECT_STREQ(r.ServiceDomain, c.domain) << c.line;
    EXPECT_STREQ(r.ServiceName, c.name) << c.line;
    EXPECT_STREQ(r.ServiceType, c.type) << c.line;
    EXPECT_EQ(r.RightIndex, c.index) << c.line;
  }
}

TEST(ExtRightTableTest, LoadsInReverseOrderAndStopsAtABadLine) {
  testing::TempRoot root;
  const std::string path = root.Sub("ExtRightTable.dat");
  ExtRightList list;
  // The comment and blank line are skipped and CRLF endings accepted, so two records load with the
  // last line, B, at the head.
  testing::WriteFile(path, "# services\r\n\r\nA|N1|01|0\r\nB\tN2\t02\t1\n");
  EXPECT_EQ(LoadExtRightTable(path, &list), 2);
  ASSERT_NE(list.GetHeadData(), nullptr);
  EXPECT_STREQ(list.GetHeadData()->ServiceDomain, "B");
  EXPECT_STREQ(list.GetHeadData()->ServiceType, "02");

  // Loading again replaces the records; a bad line ends the load keeping the lines before.
  testing::WriteFile(path, "C|N3|03|2\nD|N4|04|9\nE|N5|05|3\n");
  // Index 9 on the second line refuses it, so only C remains and E is never read.
  EXPECT_EQ(LoadExtRightTable(path, &list), -1);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_STREQ(list.GetHeadData()->ServiceDomain, "C");

  // A missing file returns -1 and empties the list.
  EXPECT_EQ(LoadExtRightTable(root.Sub("missing.dat"), &list), -1);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(LoadExtRightTable(path, nullptr), -1);
  list.DeleteAll();
}

}  // namespace
}  // namespace veld
