/*
 * Checks the encrypted permission tables kept in the gate's Data folder. A RightTableSet holds one
 * list per table, a load state per table and a save serial stored in Serial.dat. Saving encrypts
 * each record's fixed-length wire form separately and writes them head first. Loading reads them
 * back into the list in reverse order and copies a completely loaded file to ".old". A save is
 * refused unless the table was loaded completely or its file was missing, and a counted save
 * raises the serial by one. The tests compare the files with openssl output, check what happens
 * with damaged, missing and unreadable files, and kill a saving process to show that the file is
 * never left half written.
 */
#include "config/permission_tables.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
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

// Eight characters, space-padded, the same value as Tables::pin_.
constexpr char kPin[] = "1234    ";

// Standard output of a shell command.
std::string Shell(const std::string& command) {
  std::string out;
  // If popen fails the output is simply empty, so a later comparison fails instead of the test
  // crashing.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A wire record of `len` printable characters that differs with `seed`.
std::string WireText(size_t len, unsigned seed) {
  // A deterministic pseudo-random sequence; each character lies between '0' and 'z', so records
  // differ by seed but can be rebuilt from it.
  std::string s(len, ' ');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345;
    c = static_cast<char>('0' + (x >> 16) % 75);
  }
  return s;
}

// One encrypted table as the tests drive it.
template <class Record>
struct TableOps {
  // Indexes set.load and names the file for TablePath.
  TableId id;
  TypedList<Record> RightTableSet::*list;
  int (*load)(RightTableSet&, const char*);
  int (*save)(RightTableSet&, const char*);
  // Field descriptors for DecodeRecord (in) and EncodeRecord (out).
  const FieldDesc* in;
  const FieldDesc* out;
  // Fixed wire length of one record, which is also its encrypted size on disk.
  size_t len;
};

const TableOps<UserRecord> kUsers{
    kUserTableId,  &RightTableSet::UserList, LoadUserTable, SaveUserTable,
    kUserRecordIn, kUserRecordOut,           kUserTableLen};
const TableOps<GroupRecord> kGroups{
    kGroupTableId,  &RightTableSet::GroupList, LoadGroupTable, SaveGroupTable,
    kGroupRecordIn, kGroupRecordOut,           kGroupTableLen};
const TableOps<UserRightRecord> kUserRights{
    kUserRightTableId,  &RightTableSet::UserRightList, LoadUserRightTable, SaveUserRightTable,
    kUserRightRecordIn, kUserRightRecordOut,           kUserRightTableLen};
const TableOps<GroupRightRecord> kGroupRights{
    kGroupRightTableId,  &RightTableSet::GroupRightList, LoadGroupRightTable, SaveGroupRightTable,
    kGroupRightRecordIn, kGroupRightRecordOut,           kGroupRightTableLen};
// The user and group FTP tables share the same record descriptors and length.
const TableOps<FtpRightRecord> kUserFtp{kUserFtpRightTableId,  &RightTableSet::UserFtpRightList,
                                        LoadUserFtpRightTable, SaveUserFtpRightTable,
                                        kFtpRightRecordIn,     kFtpRightRecordOut,
                                        kFtpRightTableLen};
const TableOps<FtpRightRecord> kGroupFtp{kGroupFtpRightTableId,  &RightTableSet::GroupFtpRightList,
                                         LoadGroupFtpRightTable, SaveGroupFtpRightTable,
                                         kFtpRightRecordIn,      kFtpRightRecordOut,
                                         kFtpRightTableLen};

// A gate folder with its log (console copy kept in memory), serial lock and table set.
class Tables {
 public:
  // Members are built in declaration order, so clock_ exists before log_ uses it, and pin_, log_
  // and serial_lock_ exist before the set that refers to them.
  explicit Tables(const std::string& gate_path)
      : gate_path_(gate_path), clock_(platform::NewSystemClock()), log_(*clock_) {
    console_ = open_memstream(&console_text_, &console_size_);
    log_.SetConsole(console_);
    set_ = std::make_unique<RightTableSet>(gate_path_, pin_, log_, serial_lock_);
  }
  ~Tables() {
    // The set goes first, while the console stream it may log to is still open and the members it
    // refers to still exist.
    set_.reset();
    log_.SetConsole(nullptr);
    fclose(console_);
    free(console_text_);
  }

  RightTableSet& set() { return *set_; }
  std::string LogText() {
    fflush(console_);
    return std::string(console_text_, console_size_);
  }

 private:
  std::string gate_path_;
  // Eight characters plus the terminator.
  char pin_[9] = "1234    ";
  std::mutex serial_lock_;
  std::unique_ptr<platform::Clock> clock_;
  GateLogger log_;
  FILE* console_ = nullptr;
  char* console_text_ = nullptr;
  size_t console_size_ = 0;
  std::unique_ptr<RightTableSet> set_;
};

class PermissionTablesTest : public ::testing::Test {
 protected:
  std::string Data(const std::string& file) const { return gate_ + "Data/" + file; }
  std::string Serial() const { return ReadFile(gate_ + "Data/Serial.dat"); }

  // Puts records decoded from `wires` into the list, in the given order from the head.
  template <class Record>
  void Fill(RightTableSet& set, const TableOps<Record>& ops,
            const std::vector<std::string>& wires) {
    // Old records are freed first, so the list holds only the given wires.
    TypedList<Record>& list = set.*ops.list;
    list.DeleteAll();
    // Walking backwards with AddHead leaves wires[0] at the head: {A,B} adds B, then A, so A is
    // first.
    for (auto it = wires.rbegin(); it != wires.rend(); ++it) {
      auto* record = new Record{};
      ASSERT_EQ(DecodeRecord(it->data(), it->size(), ops.in, record), 1);
      list.AddHead(record);
    }
  }

  // The wire form of every record of the list, head first.
  template <class Record>
  std::vector<std::string> Wires(RightTableSet& set, const TableOps<Record>& ops) {
    std::vector<std::string> wires;
    for (const Record* record : set.*ops.list) {
      // One buffer of the table's full record length per record.
      std::string wire(ops.len, '\0');
      EXPECT_EQ(EncodeRecord(*record, ops.out, wire.data(), wire.size()), 1);
      wires.push_back(wire);
    }
    return wires;
  }

  // Encrypted image of `wires` as `openssl enc -aes-128-cbc-cts` makes it, record by
  // record, with the table key derived by `openssl dgst`.
  std::string OpensslImage(const std::vector<std::string>& wires) {
    // printf '%s' passes the text without treating escapes; the key text is a fixed prefix
    // followed by the PIN.
    const std::string digest = Shell("printf '%s' 'VELDGATE-TABLE-KEY/v1" + std::string(kPin) +
                                     "' | openssl dgst -sha256 -r");
    // The first 32 hex digits of the SHA-256 digest give the 16-byte AES-128 key.
    const std::string key = digest.substr(0, 32);
    std::string image;
    for (const std::string& wire : wires) {
      WriteFile(root_.Sub("plain.bin"), wire);
      // Each record is encrypted alone with a zero IV; ciphertext stealing keeps every record at
      // its plain length, so the file size is the record count times the length.
      image += Shell("openssl enc -aes-128-cbc-cts -K " + key +
                     " -iv 00000000000000000000000000000000 -in " + root_.Sub("plain.bin"));
    }
    return image;
  }

  // Saves three records, checks the file against openssl, reloads them in reverse order,
  // and checks that a second save writes the file in reverse record order.
  template <class Record>
  void CheckRoundTrip(const TableOps<Record>& ops) {
    // Labels failures with the record length, which tells the tables apart.
    SCOPED_TRACE(ops.len);
    const std::vector<std::string> wires = {WireText(ops.len, 1), WireText(ops.len, 2),
                                            WireText(ops.len, 3)};
    const std::string path = TablePath(tables_.set(), ops.id);
    Fill(tables_.set(), ops, wires);
    // Reads the current serial before saving, so that this save counts from the stored value.
    LoadSerial(tables_.set());
    // A save returns the number of records written.
    ASSERT_EQ(ops.save(tables_.set(), kPin), 3);
    EXPECT_EQ(ReadFile(path), OpensslImage(wires));

    // A fresh set stands for a restart that reads the file from nothing.
    Tables fresh(gate_);
    LoadSerial(fresh.set());
    ASSERT_EQ(ops.load(fresh.set(), kPin), 3);
    EXPECT_EQ(fresh.set().load[ops.id], TableLoad::kComplete);
    const std::vector<std::string> reversed(wires.rbegin(), wires.rend());
    EXPECT_EQ(Wires(fresh.set(), ops), reversed);
    // A complete load copies the file to ".old".
    EXPECT_EQ(ReadFile(path + ".old"), ReadFile(path));
    // Saving the reversed list writes the records in reversed order, so a load and a save swap the
    // file's order.
    ASSERT_EQ(ops.save(fresh.set(), kPin), 3);
    EXPECT_EQ(ReadFile(path), OpensslImage(reversed));
  }

  TempRoot root_;
  std::string gate_ = root_.path() + "/gate/";
  Tables tables_{gate_};
};

TEST_F(PermissionTablesTest, EveryTableRoundTripsAsOpensslEncryptsIt) {
  CheckRoundTrip(kUsers);
  CheckRoundTrip(kGroups);
  CheckRoundTrip(kUserRights);
  CheckRoundTrip(kGroupRights);
  CheckRoundTrip(kUserFtp);
  CheckRoundTrip(kGroupFtp);
  // Two saves per table, each counted.
  EXPECT_EQ(Serial(), "12");
}

TEST_F(PermissionTablesTest, ShortPinIsPaddedWithSpaces) {
  Fill(tables_.set(), kUsers, {WireText(kUserTableLen, 5)});
  // The four-character PIN is padded with spaces, so the eight-character kPin opens the file.
  ASSERT_EQ(SaveUserTable(tables_.set(), "1234"), 1);
  Tables fresh(gate_);
  ASSERT_EQ(LoadUserTable(fresh.set(), kPin), 1);
  EXPECT_EQ(Wires(fresh.set(), kUsers)[0], WireText(kUserTableLen, 5));
}

TEST_F(PermissionTablesTest, PartRecordAtTheEndIsNotLoadedAndProtectsTheTable) {
  Fill(tables_.set(), kUsers, {WireText(kUserTableLen, 1), WireText(kUserTableLen, 2)});
  ASSERT_EQ(SaveUserTable(tables_.set(), kPin), 2);
  const std::string path = Data("UserTable.dat");
  const std::string good = ReadFile(path);
  // Two records of kUserTableLen bytes each.
  ASSERT_EQ(good.size(), 246u);
  // A marker shows whether a load overwrites the ".old" copy.
  WriteFile(path + ".old", "last good copy");

  // 246 bytes: two records, complete.
  {
    Tables fresh(gate_);
    EXPECT_EQ(LoadUserTable(fresh.set(), kPin), 2);
    EXPECT_EQ(fresh.set().load[kUserTableId], TableLoad::kComplete);
    // A complete load replaces the marker with the current file.
    EXPECT_EQ(ReadFile(path + ".old"), good);
  }
  // 250 bytes: the same two records, but a cut-off record follows.
  WriteFile(path + ".old", "last good copy");
  // Four extra bytes are less than one record, so they are not loaded and the load is marked
  // kIncomplete.
  WriteFile(path, good + "abcd");
  Tables fresh(gate_);
  EXPECT_EQ(LoadUserTable(fresh.set(), kPin), 2);
  EXPECT_EQ(fresh.set().load[kUserTableId], TableLoad::kIncomplete);
  // An incomplete load leaves ".old" as it was.
  EXPECT_EQ(ReadFile(path + ".old"), "last good copy");

  // Saving a table that did not load completely is refused with -1.
  EXPECT_EQ(SaveUserTable(fresh.set(), kPin), -1);
  auto* user = new UserRecord{};
  // AddUser puts the record in and takes it out again when the save is refused; the caller still
  // owns it, so the test deletes it.
  EXPECT_EQ(AddUser(fresh.set(), user, 1), -1);
  EXPECT_EQ(fresh.set().UserList.GetCount(), 2);  // the new record was taken out again
  delete user;
  EXPECT_EQ(ReadFile(path), good + "abcd");
  EXPECT_NE(fresh.LogText().find("UserTable.dat was not loaded completely, not saved"),
            std::string::npos);
  // Neither refused save was counted; the serial is still the one from the first save.
  EXPECT_EQ(Serial(), "1");
}

TEST_F(PermissionTablesTest, UnreadableTableIsNeverSavedOver) {
  // A directory where the table should be: it exists but cannot be read.
  ASSERT_EQ(system(("mkdir -p '" + Data("GroupRight.dat") + "'").c_str()), 0);
  EXPECT_EQ(LoadGroupRightTable(tables_.set(), kPin), -1);
  // Such a table counts as kIncomplete, not kMissing, so it is protected from being saved over.
  EXPECT_EQ(tables_.set().load[kGroupRightTableId], TableLoad::kIncomplete);
  Fill(tables_.set(), kGroupRights, {WireText(kGroupRightTableLen, 1)});
  EXPECT_EQ(SaveGroupRightTable(tables_.set(), kPin), -1);
  EXPECT_NE(tables_.LogText().find("GroupRight.dat was not loaded completely"), std::string::npos);
}

TEST_F(PermissionTablesTest, MissingTableLoadsEmptyAndMayBeCreated) {
  // A missing file reports -1 but is marked kMissing, and no ".old" copy is made.
  EXPECT_EQ(LoadGroupTable(tables_.set(), kPin), -1);
  EXPECT_EQ(tables_.set().load[kGroupTableId], TableLoad::kMissing);
  EXPECT_FALSE(platform::FileExists(Data("GroupTable.dat.old")));
  Fill(tables_.set(), kGroups, {WireText(kGroupTableLen, 9)});
  // A missing table may be created, and its file then holds the one record.
  EXPECT_EQ(SaveGroupTable(tables_.set(), kPin), 1);
  EXPECT_EQ(ReadFile(Data("GroupTable.dat")).size(), kGroupTableLen);
}

TEST_F(PermissionTablesTest, TableNeverLoadedIsNotReplaced) {
  // The file exists but the set never loaded it, so its state is still kNotLoaded.
  WriteFile(Data("UserFtpRightTable.dat"), std::string(kFtpRightTableLen, 'x'));
  Fill(tables_.set(), kUserFtp, {WireText(kFtpRightTableLen, 1)});
  // Saving a never-loaded table is refused, and the file keeps its bytes.
  EXPECT_EQ(SaveUserFtpRightTable(tables_.set(), kPin), -1);
  EXPECT_EQ(ReadFile(Data("UserFtpRightTable.dat")), std::string(kFtpRightTableLen, 'x'));
}

TEST_F(PermissionTablesTest, EmptyListsEmptyTheTableWithoutCountingASave) {
  Fill(tables_.set(), kGroups, {WireText(kGroupTableLen, 1)});
  Fill(tables_.set(), kGroupRights, {WireText(kGroupRightTableLen, 1)});
  ASSERT_EQ(SaveGroupTable(tables_.set(), kPin), 1);
  ASSERT_EQ(SaveGroupRightTable(tables_.set(), kPin), 1);
  ASSERT_EQ(Serial(), "2");

  tables_.set().GroupList.DeleteAll();
  tables_.set().GroupRightList.DeleteAll();
  // An empty group list writes an empty file and returns 0.
  EXPECT_EQ(SaveGroupTable(tables_.set(), kPin), 0);
  // The right-table saver returns -1 for an empty list, yet it also empties its file.
  EXPECT_EQ(SaveGroupRightTable(tables_.set(), kPin), -1);  // emptied all the same
  EXPECT_EQ(ReadFile(Data("GroupTable.dat")), "");
  EXPECT_EQ(ReadFile(Data("GroupRight.dat")), "");
  EXPECT_TRUE(platform::FileExists(Data("GroupRight.dat")));
  // Neither emptying save raised the serial, either on disk or in TableSerial.
  EXPECT_EQ(Serial(), "2");
  EXPECT_EQ(tables_.set().TableSerial, 2);
}

// What a service needs to know before it answers: was the change stored? An emptied right
// table was (its saver still says -1); a table that must not be replaced was not.
TEST_F(PermissionTablesTest, SaveTableOfTellsAStoredTableFromOneNotWritten) {
  Fill(tables_.set(), kUserRights, {WireText(kUserRightTableLen, 1)});
  // Returns true when the change reached the file, including when an empty right table was
  // written.
  EXPECT_TRUE(SaveTableOf(tables_.set(), kUserRightTableId, kPin));
  EXPECT_EQ(ReadFile(Data("UserRightTable.dat")).size(), kUserRightTableLen);
  tables_.set().UserRightList.DeleteAll();
  EXPECT_TRUE(SaveTableOf(tables_.set(), kUserRightTableId, kPin));
  EXPECT_EQ(ReadFile(Data("UserRightTable.dat")), "");

  WriteFile(Data("UserFtpRightTable.dat"), std::string(kFtpRightTableLen, 'x'));
  Fill(tables_.set(), kUserFtp, {WireText(kFtpRightTableLen, 1)});
  // Refused because the table was never loaded.
  EXPECT_FALSE(SaveTableOf(tables_.set(), kUserFtpRightTableId, kPin));  // never loaded
  // A null PIN gives false.
  EXPECT_FALSE(SaveTableOf(tables_.set(), kUserTableId, nullptr));
  EXPECT_EQ(ReadFile(Data("UserFtpRightTable.dat")), std::string(kFtpRightTableLen, 'x'));
}

TEST_F(PermissionTablesTest, SerialStartsAtZeroAndReadsNineDigits) {
  // With no Serial.dat the serial is 0.
  EXPECT_EQ(LoadSerial(tables_.set()), 0);
  Fill(tables_.set(), kUsers, {WireText(kUserTableLen, 1)});
  ASSERT_EQ(SaveUserTable(tables_.set(), kPin), 1);
  EXPECT_EQ(Serial(), "1");

  const struct {
    const char* text;
    int value;
  } cases[] = {{"41", 41}, {"1234567890", 123456789}, {"17abc", 17}, {" 5", 5}, {"x", 0}};
  for (const auto& c : cases) {
    WriteFile(gate_ + "Data/Serial.dat", c.text);
    EXPECT_EQ(LoadSerial(tables_.set()), c.value) << c.text;
  }
  WriteFile(gate_ + "Data/Serial.dat", "41");
  LoadSerial(tables_.set());
  ASSERT_EQ(SaveUserTable(tables_.set(), kPin), 1);
  // A counted save writes the loaded serial plus one.
  EXPECT_EQ(Serial(), "42");
}

TEST_F(PermissionTablesTest, FailedWriteKeepsTheTableAndTheSerial) {
  Fill(tables_.set(), kUserRights, {WireText(kUserRightTableLen, 1)});
  ASSERT_EQ(SaveUserRightTable(tables_.set(), kPin), 1);
  const std::string before = ReadFile(Data("UserRightTable.dat"));

  // The child may write at most 100 bytes per file: the save's temporary file fails.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGXFSZ is ignored, so a write past the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    Tables child(gate_);
    int loaded = LoadUserRightTable(child.set(), kPin);
    Fill(child.set(), kUserRights,
         {WireText(kUserRightTableLen, 2), WireText(kUserRightTableLen, 3)});
    int saved = SaveUserRightTable(child.set(), kPin);
    bool logged = child.LogText().find("Write table error") != std::string::npos;
    // The result goes back as the exit code; _exit skips the child's destructors and exit
    // handlers.
    _exit(loaded == 1 && saved == -1 && logged ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused save leaves the parent's file and serial as they were.
  EXPECT_EQ(ReadFile(Data("UserRightTable.dat")), before);
  EXPECT_EQ(Serial(), "1");
}

TEST_F(PermissionTablesTest, AddUserAndAddGroupPutTheRecordFirstAndSave) {
  auto* user = new UserRecord{};
  snprintf(user->UserCode, sizeof user->UserCode, "OPER01");
  // With 0 the record joins the list but nothing is written to the file; the return value is the
  // list's new count.
  EXPECT_EQ(AddUser(tables_.set(), user, 0), 1);
  EXPECT_EQ(ReadFile(Data("UserTable.dat")), "");
  auto* second = new UserRecord{};
  EXPECT_EQ(AddUser(tables_.set(), second, 1), 2);
  // The newest record is at the head.
  EXPECT_EQ(tables_.set().UserList.GetHeadData(), second);
  EXPECT_EQ(ReadFile(Data("UserTable.dat")).size(), 2 * kUserTableLen);

  auto* group = new GroupRecord{};
  EXPECT_EQ(AddGroup(tables_.set(), group, 1), 1);
  EXPECT_EQ(ReadFile(Data("GroupTable.dat")).size(), kGroupTableLen);
  // A null record is refused with -1.
  EXPECT_EQ(AddUser(tables_.set(), nullptr, 1), -1);
}

TEST_F(PermissionTablesTest, LoadRightTablesFillsEveryListAndReleaseEmptiesThem) {
  Fill(tables_.set(), kUsers, {WireText(kUserTableLen, 1)});
  Fill(tables_.set(), kUserRights, {WireText(kUserRightTableLen, 1)});
  Fill(tables_.set(), kGroups, {WireText(kGroupTableLen, 1)});
  Fill(tables_.set(), kGroupRights, {WireText(kGroupRightTableLen, 1)});
  Fill(tables_.set(), kUserFtp, {WireText(kFtpRightTableLen, 1)});
  Fill(tables_.set(), kGroupFtp, {WireText(kFtpRightTableLen, 2), WireText(kFtpRightTableLen, 3)});
  ASSERT_EQ(SaveUserTable(tables_.set(), kPin), 1);
  ASSERT_EQ(SaveUserRightTable(tables_.set(), kPin), 1);
  ASSERT_EQ(SaveGroupTable(tables_.set(), kPin), 1);
  ASSERT_EQ(SaveGroupRightTable(tables_.set(), kPin), 1);
  ASSERT_EQ(SaveUserFtpRightTable(tables_.set(), kPin), 1);
  ASSERT_EQ(SaveGroupFtpRightTable(tables_.set(), kPin), 2);
  // The extra-rights table is plain text: the comment line is skipped and the other line gives one
  // record.
  WriteFile(Data("ExtRightTable.dat"), "# file services\nFS|UPLOAD|01|0\n");

  Tables fresh(gate_);
  RightTableSet& set = fresh.set();
  LoadRightTables(set, kPin);
  EXPECT_EQ(set.UserList.GetCount(), 1);
  EXPECT_EQ(set.UserRightList.GetCount(), 1);
  EXPECT_EQ(set.GroupList.GetCount(), 1);
  EXPECT_EQ(set.GroupRightList.GetCount(), 1);
  EXPECT_EQ(set.UserFtpRightList.GetCount(), 1);
  EXPECT_EQ(set.GroupFtpRightList.GetCount(), 2);
  EXPECT_EQ(set.ExtRightList.GetCount(), 1);
  // After LoadRightTables, every table's state is kComplete.
  for (TableLoad state : set.load) EXPECT_EQ(state, TableLoad::kComplete);

  ReleaseRightTables(set);
  EXPECT_EQ(set.UserList.GetCount(), 0);
  EXPECT_EQ(set.GroupFtpRightList.GetCount(), 0);
  EXPECT_EQ(set.ExtRightList.GetCount(), 0);
  // Release empties every list and sets every state back to kNotLoaded.
  for (TableLoad state : set.load) EXPECT_EQ(state, TableLoad::kNotLoaded);
}

// A child saves the table over and over, alternating between two contents, and is killed
// at a random moment; the table must then load completely to one of the two.
TEST_F(PermissionTablesTest, SaveKilledAtRandomPointsLeavesOldOrNewTable) {
  std::vector<std::string> a, b;
  for (unsigned i = 0; i < 40; ++i) a.push_back(WireText(kUserTableLen, i));
  // The two contents differ in size, 40 records against 60, so a mix of them would show.
  for (unsigned i = 100; i < 160; ++i) b.push_back(WireText(kUserTableLen, i));
  Fill(tables_.set(), kUsers, a);
  ASSERT_EQ(SaveUserTable(tables_.set(), kPin), 40);
  const std::string image_a = ReadFile(Data("UserTable.dat"));
  const std::string image_b = OpensslImage(b);

  // A fixed seed makes the kill moments the same on every run.
  std::mt19937 random(20240601u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  int saw_b = 0;
  // At most 60 rounds, and none started after 20 seconds.
  for (; rounds < 60 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Tables child(gate_);
      // Exit codes 2 and 3 mark a child that failed by itself, which the WIFSIGNALED check below
      // reports.
      if (LoadUserTable(child.set(), kPin) < 0) _exit(2);
      for (unsigned n = 0;; ++n) {
        Fill(child.set(), kUsers, n % 2 == 0 ? b : a);
        if (SaveUserTable(child.set(), kPin) < 0) _exit(3);
      }
    }
    // The child is killed after 0.5 to 30 ms, somewhere inside one of its saves.
    usleep(std::uniform_int_distribution<useconds_t>(500, 30000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

    const std::string image = ReadFile(Data("UserTable.dat"));
    // The file must be exactly one of the two images, never a partial or mixed one.
    ASSERT_TRUE(image == image_a || image == image_b)
        << "round " << rounds << ": " << image.size() << " bytes";
    saw_b += image == image_b;
    Tables check(gate_);
    // The record count shows which content loaded, and the load must be complete.
    ASSERT_EQ(LoadUserTable(check.set(), kPin), image == image_a ? 40 : 60);
    ASSERT_EQ(check.set().load[kUserTableId], TableLoad::kComplete);
  }
  EXPECT_GE(rounds, 10);
  // At least one kill must have come after a save of b was finished.
  EXPECT_GT(saw_b, 0);
}

}  // namespace
}  // namespace veld

namespace veld {
namespace {

// The image made for a caller that replaces the file itself is what the saver writes, and
// it is refused where the saver would refuse.
TEST_F(PermissionTablesTest, TableImageIsTheSaversContentAndWritesNothing) {
  const std::vector<std::string> wires = {WireText(kGroupTableLen, 1), WireText(kGroupTableLen, 2)};
  Fill(tables_.set(), kGroups, wires);
  std::string image;
  // Returns the record count and the bytes the saver would write, and creates no file.
  ASSERT_EQ(EncryptTableImage(tables_.set(), kGroupTableId, kPin, &image), 2);
  EXPECT_EQ(image, OpensslImage(wires));
  EXPECT_FALSE(platform::FileExists(Data("GroupTable.dat")));
  // An empty list gives 0 and an empty image.
  EXPECT_EQ(EncryptTableImage(tables_.set(), kUserTableId, kPin, &image), 0);
  EXPECT_EQ(image, "");

  LoadSerial(tables_.set());
  WriteFile(Data("GroupTable.dat"), image);
  // The caller writes the file itself and then reports it; the table becomes kComplete and the
  // save is counted, so the serial becomes 1.
  TableFileReplaced(tables_.set(), kGroupTableId, 2);
  EXPECT_EQ(tables_.set().load[kGroupTableId], TableLoad::kComplete);
  EXPECT_EQ(Serial(), "1");

  // A table whose file did not load completely keeps what did not load.
  WriteFile(Data("UserTable.dat"), WireText(kUserTableLen + 5, 9));
  Tables damaged(gate_);
  LoadUserTable(damaged.set(), kPin);
  ASSERT_EQ(damaged.set().load[kUserTableId], TableLoad::kIncomplete);
  // Where the saver would refuse, the image is refused too: -1, an empty image and a log line.
  EXPECT_EQ(EncryptTableImage(damaged.set(), kUserTableId, kPin, &image), -1);
  EXPECT_EQ(image, "");
  EXPECT_NE(damaged.LogText().find("UserTable.dat was not loaded completely"), std::string::npos);
}

}  // namespace
}  // namespace veld
