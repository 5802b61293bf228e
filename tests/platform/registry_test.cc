/*
 * Exercises the registry key backed by a text file in the regedit export format, and also the
 * in-memory registry. Each file test writes a file under a fresh temporary root, opens a key
 * through NewRegFileRegistry(...)->CreateKey(), and checks two things: the values read through
 * QueryValue, and the exact bytes a SetString or SetDword writes back. A rewrite keeps every line
 * outside the key's own values byte for byte, edits changed values in place and puts new ones
 * after the section's last value. A failed or refused write leaves the file as it was, and a fresh
 * Open re-parses the file as a restart would.
 */
#include "platform/registry.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory_registry.h"
#include "platform/reg_file.h"
#include "support/test_support.h"

namespace veld::platform {
namespace {

using veld::testing::ReadFile;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

// The smallest file a key accepts, and exactly what it writes into a missing file: the header
// line, a blank line, then the key's section header.
constexpr char kHead[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\n";

std::string QueryText(RegistryKey& key, const std::string& name) {
  char buf[512];
  uint32_t size = sizeof buf;
  if (key.QueryValue(name, nullptr, buf, &size) != RegStatus::kOk || size == 0) return "<none>";
  return std::string(buf, size - 1);  // without the terminator
}

// On failure the expectation reports the value's name, and the 0 that v started with is returned.
uint32_t QueryDword(RegistryKey& key, const std::string& name) {
  uint32_t v = 0;
  uint32_t size = sizeof v;
  EXPECT_EQ(key.QueryValue(name, nullptr, &v, &size), RegStatus::kOk) << name;
  return v;
}

class RegistryFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return root_.Sub("etc/veldgate/VELDBASE.reg"); }
  // Builds a new registry on every call, so each Open parses the file as it is on disk now instead
  // of reusing an earlier key's view.
  std::unique_ptr<RegistryKey> Open() { return NewRegFileRegistry(Path())->CreateKey(); }

  TempRoot root_;
};

// dword:000022B8 reads as 8888 and is rewritten as 00002328 (9000). The section header matches in
// any letter case, and spaces around '=' and after the value are allowed. '@' is the default
// value, asked for with the empty name, and a hex list continues over a trailing backslash.
// "Gone"=- removes the earlier "Gone", and the subsection's GatePort must not override the key's
// own.
TEST_F(RegistryFileTest, RewriteKeepsForeignLinesAndChangesOnlyItsOwn) {
  const std::string original =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; written by hand\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
      "this line means nothing to us\n"
      "\"X\"=strange:thing\n"
      "\n"
      "[hkey_local_machine\\software\\veldbase]\n"
      "; port of the client listener\n"
      "\"GatePort\"=dword:000022B8\n"
      "\"GatePath\" = \"C:\\\\veld\\\\\"  \n"
      "@=\"default\"\n"
      "\"Blob\"=hex:01,02,\\\n"
      "  03,ff\n"
      "\"Expand\"=hex(2):41,00\n"
      "\"Gone\"=\"old\"\n"
      "\"Gone\"=-\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE\\Sub]\n"
      "\"GatePort\"=dword:00000001\n";
  WriteFile(Path(), original);
  auto key = Open();
  ASSERT_NE(key, nullptr);

  EXPECT_EQ(QueryDword(*key, "GatePort"), 8888u);
  EXPECT_EQ(QueryText(*key, "GatePath"), "C:\\veld\\");
  EXPECT_EQ(QueryText(*key, ""), "default");
  char blob[8];
  uint32_t size = sizeof blob;
  RegType type = RegType::kString;
  ASSERT_EQ(key->QueryValue("Blob", &type, blob, &size), RegStatus::kOk);
  EXPECT_EQ(type, RegType::kBinary);
  EXPECT_EQ(std::string(blob, size), std::string("\x01\x02\x03\xff", 4));
  size = sizeof blob;
  ASSERT_EQ(key->QueryValue("Expand", &type, blob, &size), RegStatus::kOk);
  EXPECT_EQ(std::string(blob, size), std::string("A\0", 2));
  EXPECT_EQ(key->QueryValue("Gone", nullptr, blob, &size), RegStatus::kNotFound);

  // Names match regardless of ASCII case: "gateport" edits the GatePort line in place, and "GONE"
  // turns the deletion line into a value while keeping its stored spelling, as the expected text
  // shows.
  ASSERT_EQ(key->SetDword("gateport", 9000), RegStatus::kOk);
  // A new name lands after the section's last value line, ahead of the blank line and the next
  // section.
  ASSERT_EQ(key->SetString("AddressFile", "address.conf"), RegStatus::kOk);
  ASSERT_EQ(key->SetString("GONE", "back"), RegStatus::kOk);

  // The expected file is the original edited at just the two spots the writes should touch; every
  // other line must survive unchanged.
  std::string expected = original;
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("\"GatePort\"=dword:000022B8", "\"GatePort\"=dword:00002328");
  replace("\"Gone\"=-\n", "\"Gone\"=\"back\"\n\"AddressFile\"=\"address.conf\"\n");
  EXPECT_EQ(ReadFile(Path()), expected);

  // A fresh parse of the rewritten file must see the same values, looked up with yet other letter
  // cases.
  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(QueryDword(*again, "GATEPORT"), 9000u);
  EXPECT_EQ(QueryText(*again, "addressfile"), "address.conf");
  EXPECT_EQ(QueryText(*again, "gone"), "back");
}

// A leading byte order mark is kept and CRLF line ends are read; the whole file is then written
// back with LF only.
TEST_F(RegistryFileTest, AcceptsCrlfAndByteOrderMarkAndWritesLf) {
  WriteFile(Path(),
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\r\n"
            "\"KestraIp\"=\"10.1.2.3\"\r\n");
  auto key = Open();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(QueryText(*key, "KestraIp"), "10.1.2.3");
  ASSERT_EQ(key->SetString("Tel", "123"), RegStatus::kOk);
  EXPECT_EQ(ReadFile(Path()),
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\n"
            "\"KestraIp\"=\"10.1.2.3\"\n"
            "\"Tel\"=\"123\"\n");
}

TEST_F(RegistryFileTest, TextsKeepTheirBytesThroughEscapes) {
  // GBK "\xD5\x5C" has a backslash as its second byte; quotes and backslashes escape.
  const std::string tricky = "a\"b\\c \xD5\x5C\xB1\xED end\\";
  auto key = Open();
  ASSERT_NE(key, nullptr);
  // The 0x5C inside the two-byte character is escaped like any other backslash, so escaping works
  // on single bytes with no notion of encoding, and reading back must restore the exact original
  // bytes.
  ASSERT_EQ(key->SetString("Na\"me\\", tricky), RegStatus::kOk);
  EXPECT_EQ(ReadFile(Path()),
            std::string(kHead) + "\"Na\\\"me\\\\\"=\"a\\\"b\\\\c \xD5\\\\\xB1\xED end\\\\\"\n");
  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(QueryText(*again, "na\"ME\\"), tricky);
  // Only ASCII letters fold: GBK bytes compare exactly.
  EXPECT_EQ(QueryText(*again, "Na\"me\\"), tricky);
}

// A line break, carriage return or NUL cannot sit inside one line of the file, so such texts and
// names give kError and nothing is written. Open has already created the file holding just the
// header.
TEST_F(RegistryFileTest, RefusesTextsTheFileCannotHold) {
  auto key = Open();
  ASSERT_NE(key, nullptr);
  const std::string before = ReadFile(Path());
  EXPECT_EQ(key->SetString("A", "line\nbreak"), RegStatus::kError);
  EXPECT_EQ(key->SetString("A", "car\rriage"), RegStatus::kError);
  EXPECT_EQ(key->SetString("A", std::string("nul\0x", 5)), RegStatus::kError);
  EXPECT_EQ(key->SetDword("Bad\nName", 1), RegStatus::kError);
  EXPECT_EQ(ReadFile(Path()), before);
}

// Stored sizes follow from the file: a text counts its terminator, a dword is 4 bytes, and "hex:"
// with no bytes is 0.
TEST_F(RegistryFileTest, QueryFollowsStoredSizeRules) {
  WriteFile(Path(), std::string(kHead) +
                        "\"Text\"=\"abc\"\n\"Num\"=dword:01020304\n\"Empty\"=hex:\n"
                        "\"Short\"=\"ab\"\n\"Long\"=\"abcd\"\n");
  auto key = Open();
  ASSERT_NE(key, nullptr);
  struct Case {
    const char* name;
    uint32_t capacity;
    bool null_data;
    RegStatus status;
    uint32_t size_after;
    std::string copied;  // bytes that must arrive in the buffer
  };
  // A capacity that is too small gives kMoreData with the needed size and copies nothing. Null
  // data gives kOk with the size. A missing name gives kNotFound and leaves the caller's size as
  // it was.
  const Case cases[] = {
      {"Text", 4, false, RegStatus::kOk, 4, std::string("abc\0", 4)},
      {"Text", 3, false, RegStatus::kMoreData, 4, ""},
      {"Text", 0, true, RegStatus::kOk, 4, ""},
      {"Num", 4, false, RegStatus::kOk, 4, "\x04\x03\x02\x01"},
      {"Num", 2, false, RegStatus::kMoreData, 4, ""},
      {"Empty", 8, false, RegStatus::kOk, 0, ""},
      {"Missing", 8, false, RegStatus::kNotFound, 8, ""},
      // A number is the first 4 bytes of whatever is stored.
      {"Short", 4, false, RegStatus::kOk, 3, std::string("ab\0", 3)},
      {"Long", 4, false, RegStatus::kMoreData, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " capacity " + std::to_string(c.capacity));
    char buf[16];
    // The '#' fill shows how many bytes were written: the byte right after the expected copy must
    // still be '#'.
    std::memset(buf, '#', sizeof buf);
    uint32_t size = c.capacity;
    EXPECT_EQ(key->QueryValue(c.name, nullptr, c.null_data ? nullptr : buf, &size), c.status);
    EXPECT_EQ(size, c.size_after);
    EXPECT_EQ(std::string(buf, c.copied.size()), c.copied);
    EXPECT_EQ(buf[c.copied.size()], '#');  // nothing beyond the stored size
  }
  uint32_t number = 0;
  uint32_t size = sizeof number;
  ASSERT_EQ(key->QueryValue("Short", nullptr, &number, &size), RegStatus::kOk);
  EXPECT_EQ(number, 0x00006261u);  // 'a', 'b', NUL and the byte that was there
  RegType type = RegType::kBinary;
  // The type alone can be asked for with null data and a null size; data without a size pointer is
  // an error.
  EXPECT_EQ(key->QueryValue("Text", &type, nullptr, nullptr), RegStatus::kOk);
  EXPECT_EQ(type, RegType::kString);
  EXPECT_EQ(key->QueryValue("Text", &type, &number, nullptr), RegStatus::kError);
}

// Opening creates the folder and a file holding only kHead, with owner-only mode 0600. A kNotFound
// query leaves the caller's size unchanged.
TEST_F(RegistryFileTest, MissingFileAndFolderAreCreatedEmpty) {
  auto key = Open();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(ReadFile(Path()), kHead);
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it will hold the dial-up password
  char buf[8];
  uint32_t size = sizeof buf;
  EXPECT_EQ(key->QueryValue("GatePath", nullptr, buf, &size), RegStatus::kNotFound);
  EXPECT_EQ(size, sizeof buf);
}

// The write rebuilds the file from the header when it has vanished, instead of failing.
TEST_F(RegistryFileTest, WriteRecreatesAFileRemovedWhileTheKeyWasOpen) {
  auto key = Open();
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(unlink(Path().c_str()), 0);
  ASSERT_EQ(key->SetDword("NetType", 3), RegStatus::kOk);
  EXPECT_EQ(ReadFile(Path()), std::string(kHead) + "\"NetType\"=dword:00000003\n");
}

// When the file lacks the key's section, a blank line and the section header are appended. A value
// of the same name in another section is left alone.
TEST_F(RegistryFileTest, AddsTheSectionToAFileWithoutIt) {
  WriteFile(Path(),
            "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"A\"=\"1\"\n");
  auto key = Open();
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->SetString("A", "2"), RegStatus::kOk);
  EXPECT_EQ(ReadFile(Path()),
            "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"A\"=\"1\"\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\n\"A\"=\"2\"\n");
}

// Each bad file makes CreateKey return null and stays unchanged. A new registry's OpenProblem then
// starts with the path and ": " and names the cause. The size case pads a comment line so that the
// file exceeds kRegFileMaxSize.
TEST_F(RegistryFileTest, RefusesAFileItCannotReadLeavesItAndSaysWhy) {
  const std::string kSection = "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\n";
  struct Case {
    const char* what;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"empty file", "", "the first line is not"},
      {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\n\"A\"=\"1\"\n",
       "the first line is not"},
      {"old header", "REGEDIT4\n" + kSection, "the first line is not"},
      {"too large", std::string(kHead) + "; " + std::string(kRegFileMaxSize, 'x') + "\n",
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path(), c.content);
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(ReadFile(Path()), c.content);
    const std::string why = NewRegFileRegistry(Path())->OpenProblem();
    EXPECT_EQ(why.rfind(Path() + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  // A valid file reports an empty problem.
  WriteFile(Path(), kHead);
  EXPECT_EQ(NewRegFileRegistry(Path())->OpenProblem(), "");
}

// A line of the key's section that holds no value is skipped, not fatal: the values
// around it are read, the key names the line, and a write keeps the line as it was.
TEST_F(RegistryFileTest, SkipsABadLineReadsTheRestAndKeepsItOnRewrite) {
  struct Case {
    const char* what;
    std::string bad;
    bool last = false;  // must be the file's last line (it would take the next one)
  };
  // Each case is one line the parser must skip: bad quoting or escapes, a missing '=', a malformed
  // dword or hex list, or an unknown type.
  const Case cases[] = {
      {"no quotes", "GatePort=8888"},
      {"unknown escape", "\"A\"=\"x\\n\""},
      {"unterminated text", "\"A\"=\"abc"},
      {"text then rubbish", "\"A\"=\"abc\" x"},
      {"no equals sign", "\"A\" \"abc\""},
      {"nine-digit dword", "\"After\"=dword:000000001"},
      {"dword not hex", "\"A\"=dword:0000zz01"},
      {"empty dword", "\"A\"=dword:"},
      {"bad hex byte", "\"A\"=hex:01,123"},
      {"empty hex byte", "\"A\"=hex:01,,02"},
      {"bad hex kind", "\"A\"=hex(zz):01"},
      {"bad byte on a continuation line", "\"A\"=hex:01,\\\n  0g"},
      {"unknown type", "\"A\"=qword:1"},
      {"continuation at end", "\"A\"=hex:01,\\", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = std::string(kHead) + "\"Before\"=\"1\"\n";
    // Fewer than eight dword digits are accepted, so dword:2 reads as 2.
    const std::string after = "\"After\"=dword:2\n";
    const std::string original =
        c.last ? before + after + c.bad + "\n" : before + c.bad + "\n" + after;
    WriteFile(Path(), original);
    auto key = Open();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(QueryText(*key, "Before"), "1");
    EXPECT_EQ(QueryDword(*key, "After"), 2u);
    EXPECT_EQ(QueryText(*key, "A"), "<none>");
    // The key lists the skipped line with its number, its exact text and a non-empty problem, and
    // also counts it.
    const std::vector<RegLine> skipped = key->SkippedLines();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(key->SkippedLineCount(), 1u);
    // The header takes three lines and "Before" the fourth, so the bad line is the fifth, or the
    // sixth when it has to follow "After".
    EXPECT_EQ(skipped[0].number, c.last ? 6 : 5);
    EXPECT_EQ(skipped[0].text, c.bad);
    EXPECT_FALSE(skipped[0].problem.empty());
    EXPECT_EQ(key->FileName(), Path());
    RegLine located;
    // LocateValue finds a value in any letter case and gives its 1-based line, one more than the
    // newlines before it.
    ASSERT_TRUE(key->LocateValue("after", &located));
    const std::string above = original.substr(0, original.find(after));
    EXPECT_EQ(located.number, 1 + std::count(above.begin(), above.end(), '\n'));
    EXPECT_EQ(located.text, "\"After\"=dword:2");

    // A line cut off in a continuation gets a comment line after it, so that the line
    // added is not read as its continuation (and the cut line stays skipped).
    ASSERT_EQ(key->SetString("Added", "x"), RegStatus::kOk);
    // Nothing else in the file moves. The comment marker appears only when the bad line ends in a
    // continuation backslash.
    const std::string added =
        original + (c.last ? "; (ends the unfinished line above)\n" : "") + "\"Added\"=\"x\"\n";
    EXPECT_EQ(ReadFile(Path()), added);
    auto reopened = Open();
    EXPECT_EQ(QueryText(*reopened, "Added"), "x");
    // The marker keeps the cut line unfinished, so a re-parse still skips exactly one line.
    EXPECT_EQ(reopened->SkippedLineCount(), 1u);
    // Rewriting an existing value writes it with eight digits and touches only that line.
    ASSERT_EQ(key->SetDword("After", 3), RegStatus::kOk);
    std::string changed = added;
    changed.replace(changed.find(after), after.size(), "\"After\"=dword:00000003\n");
    EXPECT_EQ(ReadFile(Path()), changed);
  }
}

TEST(RegFileTest, ListsTheFirstHundredSkippedLinesAndCountsThemAll) {
  std::string text = std::string(kHead);
  for (int i = 0; i < 150; ++i) text += "bad " + std::to_string(i) + "\n";
  text += "\"A\"=\"1\"\n";
  RegFile file;
  ASSERT_TRUE(RegFile::Parse(text, &file));
  EXPECT_EQ(file.problem_count(), 150u);
  ASSERT_EQ(file.problems().size(), kRegMaxListedProblems);
  EXPECT_EQ(file.problems().back().text, "bad 99");
  EXPECT_EQ(file.problems().back().number, 103);
  EXPECT_EQ(file.Print(), text);
  ASSERT_NE(file.Find("A"), nullptr);
}

// The write reads the file again before writing. It finds the header broken, refuses, leaves the
// file as found, and does not add "B" to the key's own view either.
TEST_F(RegistryFileTest, WriteFailsWithoutTouchingAFileSpoiltSinceOpening) {
  WriteFile(Path(), std::string(kHead) + "\"A\"=\"1\"\n");
  auto key = Open();
  ASSERT_NE(key, nullptr);
  const std::string spoilt = "broken header\n";
  WriteFile(Path(), spoilt);
  EXPECT_EQ(key->SetString("B", "2"), RegStatus::kError);
  EXPECT_EQ(ReadFile(Path()), spoilt);
  EXPECT_EQ(QueryText(*key, "B"), "<none>");
}

// The value alone is as long as kRegFileMaxSize, so the finished file would be too large. The
// write fails before touching the file, which still opens afterwards.
TEST_F(RegistryFileTest, RefusesAWriteThatWouldMakeTheFileTooLarge) {
  auto key = Open();
  ASSERT_NE(key, nullptr);
  const std::string before = ReadFile(Path());
  EXPECT_EQ(key->SetString("Huge", std::string(kRegFileMaxSize, 'x')), RegStatus::kError);
  EXPECT_EQ(ReadFile(Path()), before);
  EXPECT_NE(Open(), nullptr);
}

// Writers lock through a file at the path plus ".lock". A directory of that name cannot be opened
// for writing, so the write fails and the file stays as it was.
TEST_F(RegistryFileTest, WriteFailsWhenTheLockCannotBeTaken) {
  WriteFile(Path(), kHead);
  auto key = Open();
  ASSERT_NE(key, nullptr);
  const std::string before = ReadFile(Path());
  ASSERT_EQ(mkdir((Path() + ".lock").c_str(), 0755), 0);  // cannot be opened for writing
  EXPECT_EQ(key->SetDword("A", 1), RegStatus::kError);
  EXPECT_EQ(ReadFile(Path()), before);
}

TEST_F(RegistryFileTest, ShortWriteLeavesTheOldFile) {
  // A file-size limit below the new content makes the temporary file's write fail
  // half-way; run in a child so the limit does not reach the test process.
  const std::string before = std::string(kHead) + "\"Keep\"=\"" + std::string(300, 'k') + "\"\n";
  WriteFile(Path(), before);
  auto key = Open();
  ASSERT_NE(key, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, going over the limit makes the write fail instead of killing the
    // child. The new content exceeds 300 bytes, so 100 is too small.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit reports the result as the exit code without running the test framework's exit handlers
    // in the child.
    _exit(key->SetString("New", "value") == RegStatus::kError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not report its failure";
  // The old content is intact, so the half-written temporary file never replaced it.
  EXPECT_EQ(ReadFile(Path()), before);
}

// A regular file where the folder should be keeps the folder from being created, so no key is
// returned.
TEST_F(RegistryFileTest, FolderThatCannotBeCreatedGivesNoKey) {
  WriteFile(root_.Sub("etc/veldgate"), "a file where the folder should be");
  EXPECT_EQ(Open(), nullptr);
}

TEST_F(RegistryFileTest, ConcurrentWritersLoseNoValue) {
  auto registry = NewRegFileRegistry(Path());
  auto other_registry = NewRegFileRegistry(Path());  // as another process would
  auto shared_key = registry->CreateKey();
  ASSERT_NE(shared_key, nullptr);
  constexpr int kThreads = 6;
  constexpr int kValues = 20;
  std::vector<std::thread> threads;
  // Threads 0, 2 and 4 share one key, threads 1 and 5 each take their own key from the same
  // registry, and thread 3 uses a second registry on the same path. Each writes 20 distinct names,
  // and all 120 must survive, so a write may not overwrite what others wrote from a stale view.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<RegistryKey> own;
      RegistryKey* key = shared_key.get();
      if (t % 2 == 1) {
        own = (t % 4 == 1 ? registry : other_registry)->CreateKey();
        ASSERT_NE(own, nullptr);
        key = own.get();
      }
      for (int i = 0; i < kValues; ++i) {
        ASSERT_EQ(key->SetDword("T" + std::to_string(t) + "_" + std::to_string(i),
                                static_cast<uint32_t>(t * 1000 + i)),
                  RegStatus::kOk);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto key = Open();
  ASSERT_NE(key, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValues; ++i) {
      // A lowercase 't' finds names written with 'T'.
      EXPECT_EQ(QueryDword(*key, "t" + std::to_string(t) + "_" + std::to_string(i)),
                static_cast<uint32_t>(t * 1000 + i));
    }
  }
}

// A value written through one key is visible through another key of the same registry. While
// writes fail, SetDword gives kError and stores nothing, and write_count stays at 1, the one
// SetString before. create_fails makes CreateKey return null until it is cleared.
TEST(MemoryRegistryTest, SwitchesMakeOpenAndWriteFail) {
  auto registry = NewMemoryRegistry();
  auto key = registry->CreateKey();
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->SetString("GatePath", "/srv/veld/"), RegStatus::kOk);
  EXPECT_EQ(QueryText(*registry->CreateKey(), "GATEPATH"), "/srv/veld/");

  registry->set_writes_fail(true);
  EXPECT_EQ(key->SetDword("GatePort", 1), RegStatus::kError);
  EXPECT_EQ(key->QueryValue("GatePort", nullptr, nullptr, nullptr), RegStatus::kNotFound);
  EXPECT_EQ(registry->write_count(), 1);

  registry->set_create_fails(true);
  EXPECT_EQ(registry->CreateKey(), nullptr);
  registry->set_create_fails(false);
  EXPECT_NE(registry->CreateKey(), nullptr);
}

// Put stores the two bytes 0x10 and 0x27 as a dword. The query reports size 2 and fills only those
// bytes of v, which started at 0, giving 0x2710 = 10000 on a little-endian host. The key still
// works after the registry is reset.
TEST(MemoryRegistryTest, PutStoresOddSizesAndKeysOutliveTheRegistry) {
  auto registry = NewMemoryRegistry();
  registry->Put("Port", RegType::kDword, std::string("\x10\x27", 2));
  auto key = registry->CreateKey();
  registry.reset();
  uint32_t v = 0;
  uint32_t size = sizeof v;
  ASSERT_EQ(key->QueryValue("port", nullptr, &v, &size), RegStatus::kOk);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(v, 10000u);
}

}  // namespace
}  // namespace veld::platform
