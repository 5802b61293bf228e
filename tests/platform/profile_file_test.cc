/*
 * Exercises the INI-style profile functions against one file under a temporary root.
 * GetProfileString and GetProfileInt are checked for case-insensitive lookup, trimming of blanks
 * and quotes, defaults, cutting values to the caller's buffer, and integer parsing with clamping.
 * WriteProfileString is checked for editing in place while keeping comments, GBK bytes, CRLF line
 * ends and file mode, for creating files, for deleting keys and sections, and for refusing values
 * that would add or change other entries. Oversized files and concurrent writers get their own
 * tests.
 */
#include "platform/profile_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veld::platform {
namespace {

using veld::testing::ReadFile;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

class ProfileFileTest : public ::testing::Test {
 protected:
  // The folder does not exist until a test writes into it.
  std::string Path() const { return root_.Sub("Public/Config/address.conf"); }

  // The value as a caller with a buffer of `size` bytes gets it.
  std::string Get(const char* section, const char* key, const char* def = "<def>",
                  size_t size = 260) {
    // One byte past the caller's size is set aside as a sentinel, to catch writes beyond the
    // buffer.
    std::vector<char> buf(size + 1, '#');
    size_t n = GetProfileString(section, key, def, buf.data(), size, Path());
    // The result must be terminated right after the n bytes returned, so a buffer of size bytes
    // holds at most size - 1 characters.
    EXPECT_EQ(buf[n], '\0');
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
    return std::string(buf.data(), n);
  }

  TempRoot root_;
};

TEST_F(ProfileFileTest, FindsValuesWithoutRegardToCaseAndStripsBlanksAndQuotes) {
  WriteFile(Path(),
            "; address table\n"
            "[InternetClient]\n"
            "NUMBER=2\n"
            "  s1 =   10.0.0.1/20040   \n"
            "s2=\t\"quoted \"\n"
            "s3='single'\n"
            "s4=\"unmatched'\n"
            "s5=\"\n"
            "s6=\"\"\n"
            "empty=\n"
            "dup=first\n"
            "DUP=second\n"
            "[Other]\n"
            "s1=other\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // Blanks around section and key names are ignored; quotes are removed only when they match at
  // both ends, so an unmatched pair or a lone quote stays; of duplicate keys the first wins.
  const Case cases[] = {
      {"InternetClient", "NUMBER", "2"},
      {"internetclient", "number", "2"},
      {" INTERNETCLIENT ", " s1 ", "10.0.0.1/20040"},
      {"InternetClient", "s2", "quoted "},
      {"InternetClient", "s3", "single"},
      {"InternetClient", "s4", "\"unmatched'"},
      {"InternetClient", "s5", "\""},
      {"InternetClient", "s6", ""},
      {"InternetClient", "empty", ""},  // present but empty: not the default
      {"InternetClient", "dup", "first"},
      {"other", "S1", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << "/" << c.key;
  }
}

TEST_F(ProfileFileTest, GivesTheDefaultWhenFileSectionOrKeyIsMissing) {
  EXPECT_EQ(Get("InternetClient", "NUMBER"), "<def>");  // no file yet
  WriteFile(Path(), "[A]\nk=v\n");
  EXPECT_EQ(Get("B", "k"), "<def>");
  EXPECT_EQ(Get("A", "other"), "<def>");
  // Trailing blanks of the default are trimmed while leading ones stay, and a null default gives
  // an empty string.
  EXPECT_EQ(Get("A", "other", "text with blanks  "), "text with blanks");
  EXPECT_EQ(Get("A", "other", "  lead\t "), "  lead\t");
  EXPECT_EQ(Get("A", "other", nullptr), "");
  // A null section or key returns the default instead of failing.
  EXPECT_EQ(Get(nullptr, "k"), "<def>");
  EXPECT_EQ(Get("A", nullptr), "<def>");
}

TEST_F(ProfileFileTest, CutsTheValueToTheBuffer) {
  WriteFile(Path(), "[A]\nk=abcdef\ng=\xD6\xD0\xCE\xC4\n");
  // A 4-byte buffer returns 3 characters; 7 bytes fits all six.
  EXPECT_EQ(Get("A", "k", "", 4), "abc");
  EXPECT_EQ(Get("A", "k", "", 7), "abcdef");
  EXPECT_EQ(Get("A", "k", "", 1), "");
  EXPECT_EQ(Get("A", "missing", "defaults too", 5), "defa");
  EXPECT_EQ(Get("A", "g", "", 4), "\xD6\xD0\xCE");  // byte-wise, half a GBK character

  char untouched = '#';
  // A zero-size buffer returns 0 and leaves the byte untouched, since not even a terminator fits.
  EXPECT_EQ(GetProfileString("A", "k", "", &untouched, 0, Path()), 0u);
  EXPECT_EQ(untouched, '#');
}

TEST_F(ProfileFileTest, ReadsIntegersFromTheLeadingDigits) {
  struct Case {
    const char* value;
    int expected;
  };
  // Leading blanks and matching quotes are stripped, then an optional sign and decimal digits are
  // read up to the first other character; hex is not understood, and overflow clamps to INT_MAX or
  // INT_MIN.
  const Case cases[] = {
      {"12", 12},
      {"-7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 0},
      {"0x1A", 0},
      {"  42  ", 42},
      {"\"15\"", 15},
      {"-", 0},
      {"- 3", 0},
      {"007", 7},
      {"1 2", 1},
      {"2147483647", INT_MAX},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"", -1},  // an empty value counts as missing
  };
  std::string file = "[N]\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    file += "k" + std::to_string(i) + "=" + cases[i].value + "\n";
  }
  WriteFile(Path(), file);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The section is asked for in lowercase and the keys with a capital K, so every lookup also
    // checks case-insensitivity.
    EXPECT_EQ(GetProfileInt("n", ("K" + std::to_string(i)).c_str(), -1, Path()), cases[i].expected)
        << "value \"" << cases[i].value << "\"";
  }
  EXPECT_EQ(GetProfileInt("N", "missing", 30, Path()), 30);
  EXPECT_EQ(GetProfileInt("N", "k0", 30, root_.Sub("no/such/file")), 30);
}

TEST_F(ProfileFileTest, WritesAndReadsBackKeepingEverythingElse) {
  const std::string original =
      "; \xB5\xD8\xD6\xB7\xB1\xED\r\n"  // a GBK comment
      "[yytqx]\r\n"
      "NUMBER=1\r\n"
      "[yytqx_1]\r\n"
      "; the service\r\n"
      "domain=\xD5\x5C\xB1\xED\r\n"
      "name = bank\r\n"
      "name=shadowed\r\n"
      "; the end\r\n";
  WriteFile(Path(), original);
  chmod(Path().c_str(), 0640);

  // The section matches despite its different case; the key is rewritten in place under the
  // caller's spelling, and the shadowed duplicate line goes.
  ASSERT_TRUE(WriteProfileString("YYTQX_1", "Name", "\xD6\xD0\xCE\xC4", Path()));
  ASSERT_TRUE(WriteProfileString("yytqx", "NUMBER", "2", Path()));
  // A new section is added, and the value's surrounding blanks are trimmed on read.
  ASSERT_TRUE(WriteProfileString("yytqx_2", "domain", " spaced ", Path()));

  EXPECT_EQ(Get("yytqx_1", "name"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(Get("yytqx_1", "domain"), "\xD5\x5C\xB1\xED");
  EXPECT_EQ(GetProfileInt("yytqx", "number", 0, Path()), 2);
  EXPECT_EQ(Get("yytqx_2", "domain"), "spaced");

  const std::string text = ReadFile(Path());
  for (const char* kept : {"; \xB5\xD8\xD6\xB7\xB1\xED\r\n",
                           "; the service\r\ndomain=\xD5\x5C"
                           "\xB1\xED\r\nName=\xD6\xD0\xCE\xC4\r\n",
                           "; the end\r\n"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(text.find("shadowed"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "line ends must stay CRLF";
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // The rewritten file keeps its earlier mode rather than taking a new one.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ProfileFileTest, CreatesTheFileAndDeletesKeysAndSections) {
  // A missing folder is not created, as on Windows.
  EXPECT_FALSE(WriteProfileString("Default", "device", "filedev", Path()));

  WriteFile(root_.Sub("Public/Config/yytqx.conf"), "");  // makes the folder
  ASSERT_TRUE(WriteProfileString("Default", "device", "filedev", Path()));
  ASSERT_TRUE(WriteProfileString("filedev", "DevNum", "2", Path()));
  ASSERT_TRUE(WriteProfileString("filedev", "DevLib", "/lib/dev.so", Path()));
  EXPECT_EQ(ReadFile(Path()),
            "[Default]\ndevice=filedev\n\n\n[filedev]\nDevNum=2\nDevLib=/lib/dev.so\n");

  // A null value deletes the key, so the read falls back to its default of 1.
  ASSERT_TRUE(WriteProfileString("FILEDEV", "devnum", nullptr, Path()));
  EXPECT_EQ(GetProfileInt("filedev", "DevNum", 1, Path()), 1);
  EXPECT_EQ(Get("filedev", "DevLib"), "/lib/dev.so");
  // A null key deletes the whole section, leaving the other section as it was.
  ASSERT_TRUE(WriteProfileString("default", nullptr, nullptr, Path()));
  EXPECT_EQ(Get("Default", "device"), "<def>");
  EXPECT_EQ(Get("filedev", "DevLib"), "/lib/dev.so");
}

TEST_F(ProfileFileTest, RefusesWritesThatWouldChangeOtherEntries) {
  const std::string original = "[A]\nk=v\n";
  WriteFile(Path(), original);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each would write a line break, an '=' or leading '[' or ';' in a key, a blank key, a ']' or
  // line break in a section name, or have no section at all.
  const Case cases[] = {
      {"A", "k", "v\n[B]\nx=1"}, {"A", "k", "v\r"},  {"A", "k=j", "v"},
      {"A", "[k", "v"},          {"A", ";k", "v"},   {"A", " ", "v"},
      {"A]", "k", "v"},          {"A\nB", "k", "v"}, {nullptr, "k", "v"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(WriteProfileString(c.section, c.key, c.value, Path()))
        << (c.section ? c.section : "null") << "/" << c.key << "/" << c.value;
  }
  // Every refused write leaves the file exactly as it was.
  EXPECT_EQ(ReadFile(Path()), original);
}

TEST_F(ProfileFileTest, TreatsAnOversizedFileAsMissingAndNeverRewritesIt) {
  // The file is just over kProfileFileMaxSize because of the padding comment.
  std::string big = "[A]\nk=v\n; " + std::string(kProfileFileMaxSize, 'x') + "\n";
  WriteFile(Path(), big);
  EXPECT_EQ(Get("A", "k"), "<def>");
  EXPECT_EQ(GetProfileInt("A", "k", 5, Path()), 5);
  // An oversized file is read as missing, but it is not replaced by a new small file either.
  EXPECT_FALSE(WriteProfileString("A", "k", "new", Path()));
  EXPECT_EQ(ReadFile(Path()).size(), big.size());
}

TEST_F(ProfileFileTest, ConcurrentWritersLoseNoKey) {
  WriteFile(Path(), "[S]\n");
  constexpr int kThreads = 4;
  constexpr int kKeys = 15;
  std::vector<std::thread> threads;
  // Four threads write 15 distinct keys each, 60 keys in total, to the same section at once.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(WriteProfileString("S", key.c_str(), key.c_str(), Path()));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      // Every key must read back, so no write may overwrite the file with a copy that lacks
      // another thread's keys.
      EXPECT_EQ(Get("S", key.c_str()), key);
    }
  }
}

}  // namespace
}  // namespace veld::platform
