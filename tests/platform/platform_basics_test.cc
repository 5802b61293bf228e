// Tests of the small platform pieces: GBK conversion, events and wait sets, atomic file
// writes, running programs without a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/event.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text_encoding.h"
#include "support/test_support.h"

namespace veld::platform {
namespace {

TEST(TextEncodingTest, ConvertsToGbkBytesAndBack) {
  EXPECT_EQ(Utf8ToGbk("尚未登陆"), "\xC9\xD0\xCE\xB4\xB5\xC7\xC2\xBD");
  EXPECT_EQ(std::string(GBK("无效的Pin!\r\n")), "\xCE\xDE\xD0\xA7\xB5\xC4Pin!\r\n");
  EXPECT_EQ(GbkToUtf8("\xC9\xD0\xCE\xB4"), "尚未");
  // Loss is marked, never silent truncation.
  EXPECT_EQ(Utf8ToGbk("a\xFF"
                      "b"),
            "a?b");
  EXPECT_EQ(GbkToUtf8("x\xFF"), "x?");
  // UTF-16LE file names, with an odd trailing byte ignored.
  EXPECT_EQ(Utf16LeToGbk(std::string("\x2D\x4E\x41\x00\x07", 5)),
            "\xD6\xD0"
            "A");
}

TEST(EventTest, ManualResetAndPriorityOfTheWaitSet) {
  Event stop, other;
  EXPECT_FALSE(stop.IsSet());
  other.Set();
  other.Set();
  const int fds[] = {stop.fd(), other.fd()};
  EXPECT_EQ(WaitForAny(fds, 2, 0), 1);
  stop.Set();
  EXPECT_EQ(WaitForAny(fds, 2, 0), 0);  // the lower index wins
  EXPECT_TRUE(stop.IsSet());            // and stays set until reset
  stop.Reset();
  other.Reset();
  EXPECT_EQ(WaitForAny(fds, 2, 0), -1);

  std::thread setter([&] { other.Set(); });
  EXPECT_TRUE(other.Wait(5000));
  setter.join();
}

TEST(FileUtilTest, AtomicWriteReplacesWholeAndFailsCleanly) {
  testing::TempRoot root;
  std::string path = root.Sub("a/b/file.txt");
  ASSERT_TRUE(WriteFileAtomically(path, "first"));
  ASSERT_TRUE(WriteFileAtomically(path, "second, longer"));
  EXPECT_EQ(testing::ReadFile(path), "second, longer");
  EXPECT_EQ(FileSize(path), 14u);
  EXPECT_EQ(FileSize(root.Sub("missing")), 0u);

  // A parent that is a file: the write fails with a reason and leaves nothing behind.
  std::string error;
  EXPECT_FALSE(WriteFileAtomically(path + "/child", "x", 0644, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(testing::ReadFile(path), "second, longer");

  std::string content;
  EXPECT_FALSE(ReadWholeFile(path, &content, 5));  // over the limit
  EXPECT_TRUE(ReadWholeFile(path, &content, 100));
  EXPECT_EQ(content, "second, longer");
}

TEST(FileUtilTest, OrphanedTempFilesOfDeadWritersAreRemoved) {
  testing::TempRoot root;
  // A writer that has ended: a child that exited and was reaped.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead);
  const std::string alive = std::to_string(getpid());
  const std::vector<std::pair<std::string, bool>> files = {
      {"User.dat.tmp" + gone + "-123456", true},    // left by a dead writer
      {"User.dat.tmp" + alive + "-123456", false},  // a live writer's, being written
      {"User.dat", false},                          // the table itself
      {"User.dat.tmp", false},                      // other forms are not ours
      {"User.dat.tmp" + gone + "-", false},
      {"User.dat.tmp" + gone + "-12x", false},
      {"notes.tmp-" + gone, false},
  };
  for (const auto& [name, removed] : files) testing::WriteFile(root.Sub("Data/" + name), "x");
  ASSERT_TRUE(MakeDirs(root.Sub("Data/dir.tmp" + gone + "-1")));  // only files go

  EXPECT_EQ(RemoveOrphanedTempFiles(root.Sub("Data")), 1);
  for (const auto& [name, removed] : files) {
    EXPECT_EQ(FileExists(root.Sub("Data/" + name)), !removed) << name;
  }
  EXPECT_TRUE(FileExists(root.Sub("Data/dir.tmp" + gone + "-1")));
  EXPECT_EQ(RemoveOrphanedTempFiles(root.Sub("missing")), 0);
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  std::string out;
  EXPECT_EQ(RunCommand({"printf", "%s|", "a b", "$(id)", ";rm -rf /"}, &out), 0);
  EXPECT_EQ(out, "a b|$(id)|;rm -rf /|");
  EXPECT_EQ(RunCommand({"false"}), 1);
  EXPECT_EQ(RunCommand({"/nonexistent/program"}), -1);
}

TEST(PathsTest, EverythingLivesBelowTheRoot) {
  EXPECT_EQ(InstancePaths("").RegistryFile(), "/etc/veldgate/VELDBASE.reg");
  InstancePaths paths("/tmp/x");
  EXPECT_EQ(paths.StartupErrorFile(), "/tmp/x/var/lib/veldgate/veldgate.err");
  EXPECT_EQ(paths.DefaultGatePath(), "/tmp/x/var/lib/veldgate/");
  EXPECT_EQ(paths.UnitFile(), "/tmp/x/etc/systemd/system/VeldGateService.service");
}

}  // namespace
}  // namespace veld::platform
