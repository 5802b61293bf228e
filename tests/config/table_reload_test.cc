/*
 * Tests reloading the right tables of a set already in use, with table files written by a second
 * RightTableSet under the same gateway folder and PIN. A successful reload returns 1, swaps in the
 * new lists, fills RightTableCounts and records each table's load state, a table with no file
 * staying kMissing. A truncated, removed or malformed file makes the reload return 0 with a reason
 * and leaves the users, load states and the caller's counts as they were.
 */
#include "config/table_reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "support/test_support.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

class TableReloadTest : public ::testing::Test {
 protected:
  TableReloadTest() {
    log_.SetConsole(nullptr);
    platform::MakeDirs(gate_ + "Data/");
  }

  std::string Data(const char* file) const { return gate_ + "Data/" + file; }

  // Writes the user table with `codes` under the PIN through a set of its own, as
  // veldgate-setup or a copy from another gateway would.
  void WriteUsers(const std::vector<const char*>& codes) {
    // Removing the file first means the table on disk comes only from this save.
    unlink(Data(table_files::kUserTable).c_str());
    RightTableSet other(gate_, pin_, log_, serial_lock_);
    for (const char* code : codes) {
      auto* user = new UserRecord{};
      snprintf(user->UserCode, sizeof user->UserCode, "%s", code);
      // A digest of 32 '0' characters fills the field.
      snprintf(user->PasswordDigest, sizeof user->PasswordDigest, "%032d", 0);
      ASSERT_GE(AddUser(other, user, 0), 1);
    }
    ASSERT_EQ(SaveUserTable(other, pin_), static_cast<int>(codes.size()));
  }

  std::vector<std::string> Users() const {
    std::vector<std::string> codes;
    for (const UserRecord* user : set_.UserList) {
      std::string code = user->UserCode;
      codes.push_back(code.substr(0, code.find(' ')));  // held space-padded
    }
    return codes;
  }

  // Members initialize in declaration order and each relies on earlier ones: gate_ on root_, log_
  // on clock_, and set_ on gate_, pin_, log_ and serial_lock_, so reordering them would hand set_
  // unbuilt members.
  TempRoot root_;
  std::string gate_ = root_.path() + "/gate/";
  // Eight PIN characters, space-padded, plus the terminator.
  char pin_[9] = "1234    ";
  std::mutex serial_lock_;
  std::unique_ptr<platform::Clock> clock_ = platform::NewSystemClock();
  GateLogger log_{*clock_};
  RightTableSet set_{gate_, pin_, log_, serial_lock_};
};

TEST_F(TableReloadTest, NewTablesReplaceTheOnesInUseAndMissingOnesStayEmpty) {
  WriteUsers({"op1"});
  LoadRightTables(set_, pin_);
  ASSERT_EQ(Users(), std::vector<std::string>{"op1"});

  WriteUsers({"op1", "op2"});
  // An empty extended-right file holds no lines, and the reload still succeeds with it.
  WriteFile(Data(table_files::kExtRightTable), "");
  RightTableCounts counts;
  std::string why;
  ASSERT_EQ(ReloadRightTables(set_, pin_, &counts, &why), 1) << why;
  EXPECT_EQ(Users(), (std::vector<std::string>{"op1", "op2"}));
  EXPECT_EQ(counts.users, 2);
  EXPECT_EQ(counts.groups, 0);  // no group table, before or now
  EXPECT_EQ(set_.load[kUserTableId], TableLoad::kComplete);
  EXPECT_EQ(set_.load[kGroupTableId], TableLoad::kMissing);
  // A change after the reload is saved over the reloaded file.
  auto* user = new UserRecord{};
  snprintf(user->UserCode, sizeof user->UserCode, "op3");
  // The returned 3 counts the new user on top of the two reloaded ones, so the set now works on
  // the reloaded list.
  EXPECT_EQ(AddUser(set_, user, 1), 3);
}

TEST_F(TableReloadTest, ATableThatDoesNotLoadKeepsEveryTableInUse) {
  const struct {
    const char* name;
    void (*fault)(const std::string& data);  // the Data/ folder
    const char* why;
  } cases[] = {
      {"cut short",
       [](const std::string& data) {
         const std::string image = ReadFile(data + table_files::kUserTable);
         // Dropping the last byte leaves the file one byte short of a whole table.
         WriteFile(data + table_files::kUserTable, image.substr(0, image.size() - 1));
       },
       "UserTable.dat did not load completely"},
      {"removed", [](const std::string& data) { unlink((data + table_files::kUserTable).c_str()); },
       "UserTable.dat is missing"},
      {"malformed extended right",
       [](const std::string& data) {
         WriteFile(data + table_files::kExtRightTable, "this is not a right\n");
       },
       "ExtRightTable.dat has a malformed line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUsers({"op1"});
    // The extended-right file from the malformed case is removed so each case's first load starts
    // without it.
    unlink(Data(table_files::kExtRightTable).c_str());
    LoadRightTables(set_, pin_);
    WriteUsers({"op1", "op2"});
    c.fault(gate_ + "Data/");

    RightTableCounts counts;
    // A sentinel: a failed reload must leave counts untouched, as checked below.
    counts.users = -7;
    std::string why;
    EXPECT_EQ(ReloadRightTables(set_, pin_, &counts, &why), 0);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // The set keeps the op1 table from the first load, not the op1, op2 table written after it.
    EXPECT_EQ(Users(), std::vector<std::string>{"op1"});
    EXPECT_EQ(set_.load[kUserTableId], TableLoad::kComplete);
    EXPECT_EQ(counts.users, -7);
  }
}

}  // namespace
}  // namespace veld
