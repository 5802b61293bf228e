// Permission-table saves killed at random moments: a helper process saves new versions of
// the user and group tables in a loop through the gateway's savers (or changes the PIN
// back and forth, which switches the PIN file, the key file and the tables together), the
// test kills it with SIGKILL at a random moment and loads the files with the gateway's
// own code. Each table must load whole, as the version that was in the file or the one
// being saved; after a PIN change every file must open under one PIN. The number of kills
// comes from VELD_SWEEP_KILLS (default 60; `make sweep-long` runs 1,000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/file_switch.h"
#include "config/table_serial.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "sweep/sweep_tables.h"

namespace veld::testing {
namespace {

int KillsWanted() {
  const char* text = getenv("VELD_SWEEP_KILLS");
  const int n = text != nullptr ? atoi(text) : 0;
  return n > 0 ? n : 60;
}

// "HAVE NEXT" of a progress file the helper writes before each save; {-1, -1} if absent.
std::pair<int, int> Progress(const std::string& path) {
  const std::string text = ReadFile(path);
  int have = -1;
  int next = -1;
  if (sscanf(text.c_str(), "%d %d", &have, &next) != 2) return {-1, -1};
  return {have, next};
}

struct TableTally {
  int old_found = 0;
  int new_found = 0;
  int saves_begun = 0;
};

// Loads one table after a kill and files its state; fails the test on a mix or a
// version the helper was not saving.
void Check(const char* name, int found, std::pair<int, int> progress, int before,
           TableTally* tally) {
  ASSERT_GE(found, 0) << name << " did not load whole after the kill";
  if (progress.second <= before) {
    // No save of this table began in the round.
    EXPECT_EQ(found, before) << name;
    ++tally->old_found;
    return;
  }
  tally->saves_begun += progress.second - before;
  if (found == progress.second) {
    ++tally->new_found;
  } else {
    EXPECT_EQ(found, progress.first) << name << " holds neither the old nor the new version";
    ++tally->old_found;
  }
}

// The helper with `args` and the write end of a pipe appended, on which it sends one
// byte when its loop starts and one after each step (a save or a PIN change). The pipe
// stays open until the helper is gone.
class LoopHelper {
 public:
  LoopHelper(const TempRoot& root, std::vector<std::string> args)
      : out_(root.path() + "/helper.out") {
    if (pipe(pipe_) != 0) return;
    args.insert(args.begin(), BinDir() + "/sweep_helper");
    args.push_back(std::to_string(pipe_[1]));
    started_ = helper_.Start(args, {}, out_);
    close(pipe_[1]);
    pipe_[1] = -1;
  }
  ~LoopHelper() {
    helper_.Signal(SIGKILL);
    helper_.Wait(30000);
    for (int fd : pipe_) {
      if (fd >= 0) close(fd);
    }
  }
  // Waits for the next byte; false when the helper ended or 30 s passed.
  bool NextStep() {
    pollfd wait{pipe_[0], POLLIN, 0};
    char byte = 0;
    return started_ && poll(&wait, 1, 30000) == 1 && read(pipe_[0], &byte, 1) == 1;
  }
  // Kills the helper; its exit status.
  int Kill() {
    helper_.Signal(SIGKILL);
    return helper_.Wait(30000);
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  std::string out_;
  int pipe_[2] = {-1, -1};
  bool started_ = false;
  ChildProcess helper_;
};

// How long one step of the loop takes on this machine and build, in microseconds: the
// kills must fall anywhere inside a step (a sanitizer build is several times slower).
int StepMicros(const TempRoot& root, const std::vector<std::string>& args) {
  LoopHelper helper(root, args);
  if (!helper.NextStep() || !helper.NextStep()) return -1;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kSteps = 3;
  for (int i = 0; i < kSteps; ++i) {
    if (!helper.NextStep()) return -1;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count() /
                          kSteps);
}

// Starts the loop, lets it run `delay_us` after it started and kills it with SIGKILL.
void KillAtRandom(const TempRoot& root, const std::vector<std::string>& args, int delay_us,
                  int round) {
  LoopHelper helper(root, args);
  ASSERT_TRUE(helper.NextStep()) << "round " << round << ": " << helper.Output();
  // The random moment of the kill is the point of the test.
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  ASSERT_EQ(helper.Kill(), 128 + SIGKILL)
      << "round " << round << ": the loop ended by itself: " << helper.Output();
}

TEST(TableCrashTest, EveryKilledSaveLeavesOldOrNewTable) {
  TempRoot root;
  const std::string gate = root.path() + "/gate/";
  WriteFile(gate + "Data/.keep", "");
  WriteFile(gate + "Log/.keep", "");
  const int kills = KillsWanted();
  // Kills fall anywhere in the first two steps after the loop starts.
  const int step_us = StepMicros(root, {"table-loop", gate});
  ASSERT_GT(step_us, 0);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 2 * step_us);
  TableTally users;
  TableTally groups;
  SweepTableSet first(gate);
  int user_version = LoadSweepUsers(first.set);
  int group_version = LoadSweepGroups(first.set);
  unlink((gate + "Progress-user").c_str());
  unlink((gate + "Progress-group").c_str());
  for (int round = 0; round < kills; ++round) {
    ASSERT_NO_FATAL_FAILURE(KillAtRandom(root, {"table-loop", gate}, delay_us(random), round));
    SweepTableSet tables(gate);
    const int user_found = LoadSweepUsers(tables.set);
    const int group_found = LoadSweepGroups(tables.set);
    ASSERT_NO_FATAL_FAILURE(
        Check("user table", user_found, Progress(gate + "Progress-user"), user_version, &users));
    ASSERT_NO_FATAL_FAILURE(Check("group table", group_found, Progress(gate + "Progress-group"),
                                  group_version, &groups));
    user_version = user_found;
    group_version = group_found;
    unlink((gate + "Progress-user").c_str());
    unlink((gate + "Progress-group").c_str());
    // The serial is replaced atomically too: always a number.
    EXPECT_GE(ReadTableSerial(gate + platform::gate_files::kSerialFile), 0);
  }
  printf(
      "[sweep] %d kills during table saves (both tables saved in %d us): user table %d saves "
      "begun, %d old / %d new found; group table %d saves begun, %d old / %d new found\n",
      kills, step_us, users.saves_begun, users.old_found, users.new_found, groups.saves_begun,
      groups.old_found, groups.new_found);
  RecordProperty("kills", kills);
  RecordProperty("user_saves_begun", users.saves_begun);
  RecordProperty("user_new_found", users.new_found);
  RecordProperty("group_saves_begun", groups.saves_begun);
  // The kills must have landed in saves, not only before the first one.
  EXPECT_GT(users.new_found + groups.new_found, 0);
}

TEST(TableCrashTest, EveryKilledPinChangeLeavesOnePinOverAllFiles) {
  TempRoot root;
  const std::string gate = root.path() + "/gate/";
  WriteFile(gate + "Log/.keep", "");
  LayPinFiles(gate);
  ASSERT_NO_FATAL_FAILURE(SaveFirstTables(gate, kSweepPin));
  const char* pins[2] = {kSweepPin, "n3w-PIN0"};
  const int kills = KillsWanted();
  const int step_us = StepMicros(root, {"pin-loop", gate, pins[0], pins[1]});
  ASSERT_GT(step_us, 0);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 2 * step_us);
  std::string error;
  ASSERT_NE(RecoverFileSwitch(gate, &error), RecoverResult::kFailed) << error;
  int previous = CheckPinFile(gate, pins[0]) == kPinOk ? 0 : 1;
  int changed = 0;
  int undone = 0;
  int finished = 0;
  for (int round = 0; round < kills; ++round) {
    ASSERT_NO_FATAL_FAILURE(
        KillAtRandom(root, {"pin-loop", gate, pins[0], pins[1]}, delay_us(random), round));
    // What start-up does first.
    const RecoverResult recovered = RecoverFileSwitch(gate, &error);
    ASSERT_NE(recovered, RecoverResult::kFailed) << error;
    undone += recovered == RecoverResult::kUndone;
    finished += recovered == RecoverResult::kFinished;
    const int now = CheckPinFile(gate, pins[0]) == kPinOk ? 0 : 1;
    ASSERT_NO_FATAL_FAILURE(ExpectAllUnder(gate, pins[now], 1)) << "round " << round;
    if (HasFailure()) return;
    changed += now != previous;
    previous = now;
  }
  printf(
      "[sweep] %d kills during PIN changes (one change: %d us): the PIN differed from the "
      "previous round's %d times; %d interrupted switches undone, %d finished at start-up\n",
      kills, step_us, changed, undone, finished);
  RecordProperty("pin_kills", kills);
  RecordProperty("pin_switches_undone", undone);
  RecordProperty("pin_switches_finished", finished);
}

}  // namespace
}  // namespace veld::testing
