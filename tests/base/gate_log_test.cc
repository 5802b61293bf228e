/*
 * Tests for the gateway logger. Each message goes to a daily file in the gate path's Log folder,
 * named by the fake clock's date and prefixed with a fourteen-digit timestamp and a dash; the
 * start-up file given to OpenGateLog is left empty once the first message moves logging to the
 * daily file. The tests also cover reopening after the file is moved and the cutting of long
 * messages. They check that each line is sent to a journal in UTF-8 with a priority and the
 * session fields of its thread, how texts are classed by priority, and the GBK-aware text helpers.
 */
#include "base/gate_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/journal.h"
#include "platform/text_encoding.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace veld {
namespace {

using veld::testing::FakeClock;
using veld::testing::ReadFile;
using veld::testing::TempRoot;

class GateLogTest : public ::testing::Test {
 protected:
  // Console output is turned off, so only files and the journal receive lines. The clock starts at
  // 23:59:59, one second before midnight, so a single SetLocal call moves the logger into the next
  // day.
  GateLogTest() : log_(clock_) {
    log_.SetConsole(nullptr);
    gate_path_ = root_.path() + "/gate/";
    log_.SetGatePath(gate_path_);
    clock_.SetLocal(2026, 3, 9, 23, 59, 59);
  }

  std::string DailyFile(const char* date) { return gate_path_ + "Log/Gate" + date + ".log"; }

  TempRoot root_;
  FakeClock clock_;
  GateLogger log_;
  std::string gate_path_;
};

TEST_F(GateLogTest, FirstMessageLeavesStartupLogForTheDailyFileAndMidnightSwitchesFiles) {
  // Writing a placeholder file creates the Log folder; the daily file is only written once that
  // folder exists.
  testing::WriteFile(gate_path_ + "Log/.keep", "");
  std::string startup = gate_path_ + "Log/VeldGate.log";
  ASSERT_GE(log_.OpenGateLog(startup), 1);

  GateLog(log_, "before midnight %d\r\n", 1);
  clock_.SetLocal(2026, 3, 10, 0, 0, 0);
  GateLog(log_, "after midnight\r\n");

  // The start-up file stays empty because the first message already went to the dated file.
  // Midnight then opens a second file named by the new date, and that file becomes file_name().
  EXPECT_EQ(ReadFile(startup), "");
  EXPECT_EQ(ReadFile(DailyFile("20260309")), "20260309235959-before midnight 1\r\n");
  EXPECT_EQ(ReadFile(DailyFile("20260310")), "20260310000000-after midnight\r\n");
  EXPECT_EQ(log_.file_name(), DailyFile("20260310"));
}

TEST_F(GateLogTest, WithoutLogFileNothingIsWritten) {
  GateLog(log_, "console only\r\n");
  // With no file opened, the handle stays 0 and the message reaches no file.
  EXPECT_EQ(log_.handle(), 0);
  EXPECT_EQ(ReadFile(DailyFile("20260309")), "");
}

TEST_F(GateLogTest, FailedOpenStillSwitchesToTheDailyFileWhenItCan) {
  // The start-up log's folder does not exist; the daily file's does.
  EXPECT_LT(log_.OpenGateLog(root_.path() + "/missing/VeldGate.log"), 1);
  testing::WriteFile(gate_path_ + "Log/.keep", "");
  GateLog(log_, "recovered\r\n");
  EXPECT_EQ(ReadFile(DailyFile("20260309")), "20260309235959-recovered\r\n");
}

TEST_F(GateLogTest, FormatIsSourceTextArgumentsStayGbkAndLongMessagesAreCut) {
  testing::WriteFile(gate_path_ + "Log/.keep", "");
  log_.OpenGateLog(gate_path_ + "Log/VeldGate.log");
  std::string gbk_user = platform::Utf8ToGbk("张三");
  GateLog(log_, "无效的PIN %s\r\n", gbk_user.c_str());
  std::string expected = "20260309235959-" + platform::Utf8ToGbk("无效的PIN ") + gbk_user + "\r\n";
  // GBK of the first character of the text, byte by byte.
  EXPECT_EQ(platform::Utf8ToGbk("无"), "\xCE\xDE");
  EXPECT_EQ(ReadFile(DailyFile("20260309")), expected);

  std::string long_text(1200, 'x');
  GateLog(log_, "%s", long_text.c_str());
  std::string content = ReadFile(DailyFile("20260309"));
  // The 1200-character message is written as the 15-byte prefix "20260309235959-" plus only 1008
  // of its characters, so the file grows by 1023 bytes.
  EXPECT_EQ(content.size(), expected.size() + 15 + 1008);
}

TEST_F(GateLogTest, ReopenAfterTheDayFileWasMovedWritesTheNextLinesToANewFile) {
  // No file in use: nothing is opened or made.
  EXPECT_EQ(log_.ReopenGateLog(), 0);
  EXPECT_EQ(ReadFile(DailyFile("20260309")), "");

  testing::WriteFile(gate_path_ + "Log/.keep", "");
  ASSERT_GE(log_.OpenGateLog(gate_path_ + "Log/VeldGate.log"), 1);
  GateLog(log_, "before the move\r\n");
  ASSERT_EQ(std::rename(DailyFile("20260309").c_str(), (DailyFile("20260309") + ".1").c_str()), 0);
  // The open handle still refers to the renamed file, so this line also lands in the ".1" file;
  // only ReopenGateLog opens a new file under the daily name.
  GateLog(log_, "still the moved file\r\n");
  ASSERT_GE(log_.ReopenGateLog(), 1);
  GateLog(log_, "after the reopen\r\n");

  EXPECT_EQ(ReadFile(DailyFile("20260309") + ".1"),
            "20260309235959-before the move\r\n20260309235959-still the moved file\r\n");
  EXPECT_EQ(ReadFile(DailyFile("20260309")), "20260309235959-after the reopen\r\n");
  EXPECT_EQ(log_.file_name(), DailyFile("20260309"));
}

TEST_F(GateLogTest, JournalGetsEachLineInUtf8WithPriorityAndTheSessionOfItsThread) {
  platform::RecordingJournal journal;
  log_.SetJournal(&journal);
  const std::string gbk_user = platform::Utf8ToGbk("张三");
  std::thread session([&] {
    platform::ScopedLogContext context("10.1.2.3");
    GateLog(log_, "before logon\r\n");
    // The user code carries trailing spaces, and the journal entry shows it trimmed and converted
    // to UTF-8.
    context.SetUser(gbk_user + "   ");  // as a user code is held
    GateLog(log_, "签名日志文件打开失败:%s\r\n", gbk_user.c_str());
  });
  session.join();
  GateLog(log_, "Service is started!\r\n");
  log_.SetJournal(nullptr);
  GateLog(log_, "not sent\r\n");

  const std::vector<platform::JournalFields> expected = {
      {"MESSAGE=before logon", "PRIORITY=6", "SYSLOG_IDENTIFIER=veldgate", "VELD_PEER=10.1.2.3"},
      {"MESSAGE=签名日志文件打开失败:张三", "PRIORITY=3", "SYSLOG_IDENTIFIER=veldgate",
       "VELD_USER=张三", "VELD_PEER=10.1.2.3"},
      // Another thread, and the context is gone with its scope: no session fields.
      {"MESSAGE=Service is started!", "PRIORITY=6", "SYSLOG_IDENTIFIER=veldgate"},
  };
  // Journal messages lose the timestamp and the trailing CRLF and are converted from GBK. The
  // open-failure text gets priority 3 and the others get 6. The line logged after
  // SetJournal(nullptr) never appears.
  EXPECT_EQ(journal.entries(), expected);
}

TEST(JournalPriorityTest, FailuresAreErrorsRefusalsWarningsTheRestInfo) {
  const struct {
    const char* text;
    int priority;
  } cases[] = {
      {"check client password error!", platform::kJournalErr},
      {"LogOpen Error!", platform::kJournalErr},
      {"InitWinInet failed, veldgate use RasDial()", platform::kJournalErr},
      {"初始化ICMP出错!", platform::kJournalErr},
      {"无效的Pin!", platform::kJournalWarning},
      {"WriteReqLog: record lost (TransId x, MSGTYPE 40)", platform::kJournalWarning},
      {"Can not open logfile", platform::kJournalWarning},
      {"MaxSessions=10 reached:IP=127.0.0.1,UserName=op1", platform::kJournalInfo},
      {"reloaded: 2 users, 0 groups", platform::kJournalInfo},
      {"InitSslCtx OK!", platform::kJournalInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::JournalPriority(c.text), c.priority) << c.text;
}

TEST(TextHelpersTest, TrimRightAndToUpper) {
  char spaces[] = "    ";
  TrimRight(spaces);
  EXPECT_STREQ(spaces, "");
  char code[] = "ab12  ";
  TrimRight(code);
  ToUpper(code);
  EXPECT_STREQ(code, "AB12");
  // A GBK character whose second byte is a lower-case ASCII letter stays intact.
  std::string gbk = platform::Utf8ToGbk("丂") + "a";  // 0x81 0x40 then 'a'
  // 0x81 starts a two-byte GBK character, so the 'a' after it is its second byte and stays
  // lower-case, while the following 'b' is upper-cased.
  std::string mixed =
      "\x81"
      "a"
      "b";
  ToUpper(mixed.data());
  EXPECT_EQ(mixed,
            "\x81"
            "aB");
  // The character before 'a' already ends with 0x40, so this 'a' stands alone and becomes 'A'.
  ToUpper(gbk.data());
  EXPECT_EQ(gbk.back(), 'A');
}

}  // namespace
}  // namespace veld
