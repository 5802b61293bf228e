#include "config/glob_match.h"

#include <gtest/gtest.h>

namespace veld {
namespace {

TEST(GlobMatchTest, FollowsFnmatchWithoutFlags) {
  const struct {
    const char* pattern;
    const char* text;
    int result;  // 0 matches, 1 does not
  } cases[] = {
      {"*.txt", "a.txt", 0},
      {"*.txt", "a.TXT", 1},  // case matters
      {"*", "", 0},
      {"*", "dir/.hidden", 0},  // '/' and a leading '.' are ordinary
      {"?", "", 1},
      {"a?c", "abc", 0},
      {"a?c", "ac", 1},
      {"[!a]*", "abc", 1},
      {"[!a]*", "bcd", 0},
      {"[^a]*", "abc", 1},
      {"[a-c]x", "bx", 0},
      {"[a-c]x", "dx", 1},
      {"[]a]", "]", 0},
      {"[!]a]", "]", 1},
      {"a\\*", "a*", 0},
      {"a\\*", "ab", 1},
      {"abc", "abcd", 1},  // the whole text must match
      {"DATA/*/F?.DBF", "DATA/0001/F1.DBF", 0},
      {"[abc", "[abc", 0},  // an unclosed set stands for itself
      {"[abc", "a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.result) << c.pattern << " / " << c.text;
  }
  EXPECT_EQ(GlobMatch(nullptr, "a"), 1);
  EXPECT_EQ(GlobMatch("*", nullptr), 1);
}

}  // namespace
}  // namespace veld
