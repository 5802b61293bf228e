#include "config/file_switch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

// Every file below `dir` (recursively) with its content, by path below `dir`.
std::map<std::string, std::string> Snapshot(const std::string& dir,
                                            const std::string& prefix = "") {
  std::map<std::string, std::string> files;
  if (DIR* d = opendir((dir + prefix).c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = prefix + name;
      struct stat st {};
      stat((dir + rel).c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        files.merge(Snapshot(dir, rel + "/"));
      } else {
        files[rel] = ReadFile(dir + rel);
      }
    }
    closedir(d);
  }
  return files;
}

class FileSwitchTest : public ::testing::Test {
 protected:
  FileSwitchTest() : base_(root_.path() + "/gate/") {
    WriteFile(base_ + "Data/GatePin.dat", "old pin");
    WriteFile(base_ + "ssl/soft/signkey.der", "old key");
    WriteFile(base_ + "Data/UserTable.dat", "old users");
    chmod((base_ + "ssl/soft/signkey.der").c_str(), 0640);
    files_ = {{"Data/GatePin.dat", "new pin", true},
              {"ssl/soft/signkey.der", "new key", true},
              {"Data/UserTable.dat", "new users", false},
              {"Data/GroupTable.dat", "new groups", false}};  // no file before
    before_ = Snapshot(base_);
  }

  // What the files hold after the whole switch.
  std::map<std::string, std::string> Switched() const {
    return {{"Data/GatePin.dat", "new pin"},     {"Data/GatePin.dat.old", "old pin"},
            {"ssl/soft/signkey.der", "new key"}, {"ssl/soft/signkey.der.old", "old key"},
            {"Data/UserTable.dat", "new users"}, {"Data/GroupTable.dat", "new groups"}};
  }

  TempRoot root_;
  std::string base_;
  std::vector<SwitchedFile> files_;
  std::map<std::string, std::string> before_;
};

TEST_F(FileSwitchTest, SwitchReplacesEveryFileAndKeepsThePreviousWhereAsked) {
  SwitchFailure failure;
  ASSERT_EQ(SwitchFiles(base_, files_, &failure), SwitchResult::kSwitched) << failure.error;
  EXPECT_EQ(Snapshot(base_), Switched());  // no ".new", ".undo" or journal left
  struct stat st {};
  ASSERT_EQ(stat((base_ + "ssl/soft/signkey.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((base_ + "Data/GroupTable.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RecoverFileSwitch(base_, &failure.error), RecoverResult::kNothing);
}

TEST_F(FileSwitchTest, FailuresLeaveEveryFileAsItWas) {
  // A content that cannot be staged: its folder is a file.
  WriteFile(base_ + "blocked", "x");
  before_ = Snapshot(base_);
  auto staged = files_;
  staged.push_back({"blocked/file", "y", false});
  SwitchFailure failure;
  EXPECT_EQ(SwitchFiles(base_, staged, &failure), SwitchResult::kNotStaged);
  EXPECT_EQ(failure.file, 4u);
  EXPECT_EQ(Snapshot(base_), before_);

  // A name outside the folder is refused before anything is written.
  staged = files_;
  staged.insert(staged.begin() + 1, {"Data/../../escape", "z", false});
  EXPECT_EQ(SwitchFiles(base_, staged, &failure), SwitchResult::kNotStaged);
  EXPECT_EQ(failure.file, 1u);
  EXPECT_EQ(Snapshot(base_), before_);

  // A rename that fails half-way (its staged file is gone) puts the previous files back.
  EXPECT_EQ(SwitchFiles(base_, files_, &failure,
                        [&](int step) {
                          if (step == 2) unlink((base_ + "Data/UserTable.dat.new").c_str());
                        }),
            SwitchResult::kRolledBack);
  EXPECT_EQ(failure.file, 2u);
  EXPECT_EQ(Snapshot(base_), before_);
}

// A child switches and is killed after each step in turn; start-up's recovery then finds
// either every previous file (the switch had not said it was done) or every new one.
TEST_F(FileSwitchTest, CrashAtAnyStepRecoversToOneSide) {
  const int n = static_cast<int>(files_.size());
  for (int kill_at = 0; kill_at <= n + 2; ++kill_at) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_at));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SwitchFiles(base_, files_, nullptr, [&](int step) {
        if (step == kill_at) raise(SIGKILL);
      });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(platform::FileExists(base_ + kSwitchJournal));

    std::string error;
    if (kill_at <= n) {
      EXPECT_EQ(RecoverFileSwitch(base_, &error), RecoverResult::kUndone) << error;
      EXPECT_EQ(Snapshot(base_), before_);
    } else {
      EXPECT_EQ(RecoverFileSwitch(base_, &error), RecoverResult::kFinished) << error;
      EXPECT_EQ(Snapshot(base_), Switched());
      // Back to the start for the next round.
      for (const auto& [name, content] : Switched()) unlink((base_ + name).c_str());
      for (const auto& [name, content] : before_) WriteFile(base_ + name, content);
      chmod((base_ + "ssl/soft/signkey.der").c_str(), 0640);
    }
    // Recovery is done once: a second start finds nothing to do.
    EXPECT_EQ(RecoverFileSwitch(base_, &error), RecoverResult::kNothing);
  }
}

TEST_F(FileSwitchTest, DamagedJournalStopsRecoveryAndFurtherSwitches) {
  const std::string journal = base_ + kSwitchJournal;
  using namespace std::string_literals;
  const std::string damaged[] = {
      "not a journal\n",
      "VELDGATE FILE SWITCH\nstate switching\nfile 1 0 Data/UserTable.dat\n",  // no end
      "VELDGATE FILE SWITCH\nstate switching\nfile 1 0 ../outside\nend\n",
      "VELDGATE FILE SWITCH\nstate unknown\nend\n",
      "VELDGATE FILE SWITCH\nstate switched\nend\ntrailing\n",
      // The journal naming itself: undone first, it would be gone when a later file fails.
      "VELDGATE FILE SWITCH\nstate switching\nfile 0 0 Data/FileSwitch.jnl\nfile 0 0 Data\nend\n",
      "VELDGATE FILE SWITCH\nstate switching\nfile 0 0 ./Data//FileSwitch.jnl\nend\n",
      "VELDGATE FILE SWITCH\nstate switching\nfile 0 0 Data/FileSwitch.jnl\0.x\nend\n"s,
      "VELDGATE FILE SWITCH\nstate switching\nfile 0 0 ..\0\nend\n"s,
  };
  for (const std::string& text : damaged) {
    WriteFile(journal, text);
    std::string error;
    EXPECT_EQ(RecoverFileSwitch(base_, &error), RecoverResult::kFailed) << text;
    EXPECT_NE(error.find("FileSwitch.jnl"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(journal), text);
    SwitchFailure failure;
    EXPECT_EQ(SwitchFiles(base_, files_, &failure), SwitchResult::kNotStaged);
    EXPECT_EQ(ReadFile(base_ + "Data/GatePin.dat"), "old pin");
  }
}

}  // namespace
}  // namespace veld
