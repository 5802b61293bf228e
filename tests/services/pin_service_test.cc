/*
 * Tests the PIN_SERVICE handler. A change request carrying the old and new PIN must re-seal the
 * PIN file, the signing-key file and every encrypted permission table under the new PIN, or leave
 * all files and the in-memory PIN untouched when it refuses or fails. The fixture builds a gate
 * folder sealed under kOldPin and snapshots its files in before_. Handle feeds a frame through
 * HandleLocalMessage, and ExpectReply reads the E7 answer from the other end of a socketpair.
 * StartWith decodes the files as a start-up with a given PIN would, so ExpectStartsWithOnly proves
 * exactly one PIN opens everything.
 */
#include "services/pin_service.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/file_switch.h"
#include "config/gate_pin.h"
#include "config/permission_tables.h"
#include "platform/file_util.h"
#include "platform/text_encoding.h"
#include "qelt/constants.h"
#include "qelt/password.h"
#include "services/client_frames.h"
#include "services/local_dispatch.h"
#include "services/session_record.h"
#include "support/pin_seal.h"
#include "support/transport_fixture.h"
#include "wire/frame_view.h"

namespace veld::testing {
namespace {

using platform::Utf8ToGbk;

// PINs are 8 characters, space-padded; with the terminating NUL each array is 9 bytes, which is
// why the code copies 9 bytes and StartWith takes char[9].
constexpr char kOldPin[] = "1234    ";
constexpr char kNewPin[] = "n3w-PIN ";

using testing::OpenWithPin;
using testing::SealWithPin;

// A PIN_SERVICE request with `data` (normally old PIN and new PIN).
std::string PinFrame(const std::string& type, const std::string& data) {
  // The head is zero-initialised, and each snprintf writes its text truncated to the field's size.
  // DataSize is zero-padded to nine digits, so two 8-byte PINs give "000000016".
  ReqHead head{};
  snprintf(head.TransId, sizeof head.TransId, "T000000000000042");
  snprintf(head.ClientTransId, sizeof head.ClientTransId, "C000000007");
  snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "GATE_MANAGER    ");
  snprintf(head.ServiceName, sizeof head.ServiceName, "PIN_SERVICE     ");
  // In these tests "00" asks for a change, "01" is answered as cancelled and "02" as undefined.
  snprintf(head.ServiceType, sizeof head.ServiceType, "%s", type.c_str());
  snprintf(head.DataSize, sizeof head.DataSize, "%09zu", data.size());
  head.SigFlag = '0';
  return ClientFrame("E6", head, data);
}

// How many records each encrypted table holds in the fixture.
constexpr int kRecords[kEncryptedTableCount] = {3, 1, 1, 1, 1, 2};

class PinServiceTest : public TransportTest {
 protected:
  // The session is a gate administrator's because the dispatcher refuses other kinds. szGatePin
  // must hold kOldPin before MakeTables, since tables are saved under it, and before_ is taken
  // last so it holds every sealed file.
  PinServiceTest() : gate_(gateway_.szGatePath) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    session_ = std::make_unique<SessionRecord>();
    session_->kind = kKindGateAdmin;
    session_->client_socket = fds[0];
    session_->DesInBuf = NewBuffer();
    session_->DesOutBuf = NewBuffer();
    memcpy(session_->session_key, "0123456789abcdef", 16);
    memcpy(gateway_.szGatePin, kOldPin, 9);

    WriteConf("1");
    // A fixed 200-byte key; StartWith compares the opened key file with key_ to tell a right
    // decryption from a wrong one.
    for (int i = 0; i < 200; ++i) key_ += static_cast<char>(i * 7 + 3);
    WriteFile(KeyFile(), SealWithPin(kOldPin, key_));
    WriteFile(gate_ + "Data/GatePin.dat", SealWithPin(kOldPin, kPinFileText));
    MakeTables();
    before_ = Files();
  }
  ~PinServiceTest() override {
    close(session_->client_socket);
    close(client_);
  }

  std::string KeyFile() const { return gate_ + "ssl/soft/signkey.der"; }
  void WriteConf(const char* key_from_file) {
    WriteFile(gate_ + "localpub/tolm.conf", std::string("[Default]\ndevice=soft\n[soft]\n") +
                                                "PriKeyFromFile=" + key_from_file + "\n");
  }

  // Adds count records coded "CODE0000", "CODE0001" and so on; StartWith later checks only the
  // "CODE" prefix of each list's head. An ASSERT failure here returns only from Add.
  template <class Record>
  void Add(TypedList<Record>& list, int count, char (Record::*code)[9]) {
    for (int i = 0; i < count; ++i) {
      auto* record = new Record{};
      snprintf(record->*code, sizeof(record->*code), "CODE%04d", i);
      ASSERT_GE(list.AddHead(record), 0);
    }
  }
  // Every encrypted table with kRecords records, saved under the present PIN.
  void MakeTables() {
    RightTableSet& set = gateway_.RightTableSet;
    // Tables are filled and saved holding rightTableLock exclusively, as the test does again
    // before its own SaveTableOf.
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    Add(set.UserList, kRecords[kUserTableId], &UserRecord::UserCode);
    Add(set.GroupList, kRecords[kGroupTableId], &GroupRecord::GroupCode);
    Add(set.UserRightList, kRecords[kUserRightTableId], &UserRightRecord::UserCode);
    Add(set.GroupRightList, kRecords[kGroupRightTableId], &GroupRightRecord::GroupCode);
    Add(set.UserFtpRightList, kRecords[kUserFtpRightTableId], &FtpRightRecord::Code);
    Add(set.GroupFtpRightList, kRecords[kGroupFtpRightTableId], &FtpRightRecord::Code);
    // Each table is saved under the current PIN; the id is streamed so a failure names the table.
    for (int id = 0; id < kEncryptedTableCount; ++id) {
      ASSERT_TRUE(SaveTableOf(set, static_cast<TableId>(id), gateway_.szGatePin)) << id;
    }
  }

  // Every file of the gate folder but the log and the message buffers, with its content.
  std::map<std::string, std::string> Files(const std::string& sub = "") const {
    // Paths are kept relative to the gate folder and prefixed with their subfolder, so merging a
    // subfolder's map never collides with existing keys.
    std::map<std::string, std::string> files;
    if (DIR* d = opendir((gate_ + sub).c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string rel = sub + e->d_name;
        // "Log" and "Temp" are compared without a prefix, so they are skipped only at the top
        // level.
        if (rel == sub + "." || rel == sub + ".." || rel == "Log" || rel == "Temp") continue;
        struct stat st {};
        stat((gate_ + rel).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
          files.merge(Files(rel + "/"));
        } else {
          files[rel] = ReadFile(gate_ + rel);
        }
      }
      closedir(d);
    }
    return files;
  }

  // What a start with `pin` would find: the PIN check's result, whether the key file opens
  // to the key, and whether every table loads completely with all its records.
  struct StartView {
    int pin_check;
    bool key_opens;
    bool tables_load;
  };
  // Builds a fresh table set for pin and decodes each table straight from its file's bytes. A real
  // load would also write backups and so change what Files() sees. Each table must yield exactly
  // kRecords[id] records and be marked complete.
  StartView StartWith(const char (&pin)[9]) {
    std::mutex serial_lock;
    RightTableSet set(gate_, pin, log(), serial_lock);
    // The loads' decoding, from the files' bytes: a load would also write the backups.
    bool tables = true;
    for (int id = 0; id < kEncryptedTableCount; ++id) {
      const auto table = static_cast<TableId>(id);
      tables = tables &&
               LoadTableImage(set, table, ReadFile(TablePath(set, table)), pin) == kRecords[id] &&
               set.load[id] == TableLoad::kComplete;
    }
    // A wrong PIN decrypts every record too, into other bytes.
    const auto code_is = [](const char* code) { return strncmp(code, "CODE", 4) == 0; };
    // The count alone cannot reject a wrong PIN, so the head record's code must also decrypt to
    // the "CODE" prefix.
    tables = tables && code_is(set.UserList.GetHeadData()->UserCode) &&
             code_is(set.GroupList.GetHeadData()->GroupCode) &&
             code_is(set.UserRightList.GetHeadData()->UserCode) &&
             code_is(set.GroupRightList.GetHeadData()->GroupCode) &&
             code_is(set.UserFtpRightList.GetHeadData()->Code) &&
             code_is(set.GroupFtpRightList.GetHeadData()->Code);
    // pin_check is CheckPinFile's verdict on the PIN file; key_opens is true only if the key file
    // opens to exactly key_.
    return {CheckPinFile(gate_, PinText(pin)),
            OpenWithPin(PinText(pin), ReadFile(KeyFile())) == key_, tables};
  }
  // Asserts that good opens the PIN file, the key and every table, and that bad opens none of
  // them.
  void ExpectStartsWithOnly(const char (&good)[9], const char (&bad)[9]) {
    const StartView with_good = StartWith(good);
    EXPECT_EQ(with_good.pin_check, kPinOk);
    EXPECT_TRUE(with_good.key_opens);
    EXPECT_TRUE(with_good.tables_load);
    const StartView with_bad = StartWith(bad);
    EXPECT_EQ(with_bad.pin_check, kPinWrong);
    EXPECT_FALSE(with_bad.key_opens);
    EXPECT_FALSE(with_bad.tables_load);
  }

  // HandleLocalMessage is expected to return 1 for every frame in these tests, refusals included;
  // the answer itself arrives on client_.
  void Handle(const std::string& frame) {
    Fill(*session_->DesInBuf, frame);
    EXPECT_EQ(HandleLocalMessage(gateway_, *session_, FrameView::ReadClient(*session_->DesInBuf)),
              1);
  }
  // The reply is decrypted with the session key set in the constructor.
  ClientReply Receive() { return ReadReply(client_, session_->session_key, *NewBuffer()); }
  void ExpectReply(const char* code, const char* note) {
    const ClientReply reply = Receive();
    // The E6 request is answered with E7, echoing the request's TransId.
    EXPECT_EQ(reply.msgtype, "E7");
    EXPECT_STREQ(reply.head.RetCode, code);
    EXPECT_EQ(reply.note, Utf8ToGbk(note));
    EXPECT_STREQ(reply.head.TransId, "T000000000000042");
  }

  std::string gate_;
  std::unique_ptr<SessionRecord> session_;
  int client_ = -1;
  std::string key_;
  std::map<std::string, std::string> before_;
};

// A change replaces the in-memory PIN, leaves the previous PIN file and key file as .old copies
// and removes the switch journal.
TEST_F(PinServiceTest, ChangeReencryptsThePinFileTheKeyFileAndEveryTable) {
  Handle(PinFrame("00", std::string(kOldPin) + kNewPin));
  ExpectReply("0000", "");
  EXPECT_STREQ(gateway_.szGatePin, kNewPin);
  ExpectStartsWithOnly(kNewPin, kOldPin);
  EXPECT_EQ(ReadFile(gate_ + "Data/GatePin.dat.old"), before_["Data/GatePin.dat"]);
  EXPECT_EQ(ReadFile(KeyFile() + ".old"), before_["ssl/soft/signkey.der"]);
  EXPECT_FALSE(platform::FileExists(gate_ + kSwitchJournal));

  // Later saves use the new PIN; a PIN sent padded with NULs is the PIN start-up reads
  // from the same characters, space-padded.
  {
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    // A save after the change uses szGatePin, so start-up with the new PIN must still load this
    // table.
    ASSERT_TRUE(SaveTableOf(gateway_.RightTableSet, kUserTableId, gateway_.szGatePin));
  }
  // The new PIN "98" followed by six NULs is stored as "98" plus six spaces.
  Handle(PinFrame("00", std::string(kNewPin) + std::string("98\0\0\0\0\0\0", 8)));
  ExpectReply("0000", "");
  EXPECT_STREQ(gateway_.szGatePin, "98      ");
  ExpectStartsWithOnly("98      ", kNewPin);
  // After the second change, the PIN file's .old copy is the one sealed under kNewPin.
  EXPECT_EQ(OpenWithPin(kNewPin, ReadFile(gate_ + "Data/GatePin.dat.old")), kPinFileText);
}

TEST_F(PinServiceTest, RefusalsAnswerTheirCodeAndChangeNothing) {
  const std::string pins = std::string(kOldPin) + kNewPin;
  const struct {
    std::string frame;
    std::function<void()> arrange;
    const char* code;
    const char* note;
  } cases[] = {
      // The DataSize is looked at before anything else, even a wrong old PIN.
      {PinFrame("00", pins + "x"), {}, "E111", "无效的DataSize!"},
      {PinFrame("00", std::string(kNewPin) + kNewPin + "x"), {}, "E111", "无效的DataSize!"},
      {PinFrame("00", pins.substr(0, 15)), {}, "E111", "无效的DataSize!"},
      {PinFrame("01", pins), {}, "E888", "此交易已经取消!"},
      {PinFrame("02", pins), {}, "E112", "ServiceType未定义!"},
      {PinFrame("00", std::string("12345   ") + kNewPin), {}, "E113", "旧PIN错误!"},
      {PinFrame("00", pins),
       [&] { WriteFile(gate_ + "localpub/tolm.conf", "[Default]\n[soft]\nPriKeyFromFile=1\n"); },
       "EEEE", "从配置文件读取默认加密设备错误!"},
      {PinFrame("00", pins), [&] { WriteConf(""); }, "EEEE", "从配置文件读取私钥存储类型错误!"},
      {PinFrame("00", pins), [&] { WriteFile(KeyFile(), SealWithPin("other   ", key_)); }, "EEEE",
       "解密私钥文件失败!"},
      {PinFrame("00", pins), [&] { WriteFile(KeyFile(), "not sealed at all"); }, "EEEE",
       "解密私钥文件失败!"},
      {PinFrame("00", pins),
       [&] { gateway_.RightTableSet.load[kGroupRightTableId] = TableLoad::kIncomplete; }, "EEEE",
       "保存权限表失败!"},
  };
  // Each case sets up its fault, snapshots the files, sends its frame and checks its reply. No
  // file and not the PIN may change, and the fixture's state is restored before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.note);
    if (c.arrange) c.arrange();
    const auto files = Files();
    Handle(c.frame);
    ExpectReply(c.code, c.note);
    EXPECT_EQ(Files(), files);
    EXPECT_STREQ(gateway_.szGatePin, kOldPin);
    // Back to the fixture's state.
    WriteConf("1");
    WriteFile(KeyFile(), before_["ssl/soft/signkey.der"]);
    gateway_.RightTableSet.load[kGroupRightTableId] = TableLoad::kComplete;
  }
  EXPECT_EQ(Files(), before_);
  ExpectStartsWithOnly(kOldPin, kNewPin);

  // A session other than the gate administrator's is refused by the dispatcher.
  session_->kind = kKindGroupLeader;
  // Refused by the dispatcher before the handler runs, so again nothing changes.
  Handle(PinFrame("00", pins));
  ExpectReply("E001", "只有网关管理员才有此权限!");
  EXPECT_EQ(Files(), before_);
}

TEST_F(PinServiceTest, OldPinPaddedWithNulsIsTheSamePin) {
  // "1234" followed by four NULs matches the stored "1234    ".
  Handle(PinFrame("00", std::string("1234\0\0\0\0", 8) + kNewPin));
  ExpectReply("0000", "");
  ExpectStartsWithOnly(kNewPin, kOldPin);
}

TEST_F(PinServiceTest, KeyHeldInTheDeviceOrMissingIsLeftAlone) {
  // With PriKeyFromFile=0 the key file is neither re-sealed nor backed up, while the PIN file
  // still moves to the new PIN.
  WriteConf("0");
  Handle(PinFrame("00", std::string(kOldPin) + kNewPin));
  ExpectReply("0000", "");
  EXPECT_EQ(ReadFile(KeyFile()), before_["ssl/soft/signkey.der"]);
  EXPECT_FALSE(platform::FileExists(KeyFile() + ".old"));
  EXPECT_EQ(CheckPinFile(gate_, PinText(kNewPin)), kPinOk);

  WriteConf("1");
  // A missing key file is skipped rather than failing the change; this change also switches back
  // to kOldPin.
  unlink(KeyFile().c_str());
  Handle(PinFrame("00", std::string(kNewPin) + kOldPin));
  ExpectReply("0000", "");
  EXPECT_FALSE(platform::FileExists(KeyFile()));
  EXPECT_EQ(CheckPinFile(gate_, PinText(kOldPin)), kPinOk);
  EXPECT_STREQ(gateway_.szGatePin, kOldPin);
}

// A child may write only so many bytes per file: the key file (224 bytes) or the user
// table (369 bytes) cannot be written, and the change is answered as failed with every
// file, and the PIN, as before.
TEST_F(PinServiceTest, WriteFailureLeavesEverythingAsBefore) {
  // With 100 bytes the 224-byte key file cannot be written, giving E019. With 300 the key file
  // fits but the 369-byte user table does not, giving EEEE.
  const struct {
    rlim_t limit;
    const char* code;
    const char* note;
  } cases[] = {{100, "E019", "写密钥文件失败!"}, {300, "EEEE", "保存权限表失败!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Flushing stdio before fork keeps buffered output from being written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Ignoring SIGXFSZ makes an over-limit write fail with an error instead of killing the
      // child.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      Fill(*session_->DesInBuf, PinFrame("00", std::string(kOldPin) + kNewPin));
      HandleLocalMessage(gateway_, *session_, FrameView::ReadClient(*session_->DesInBuf));
      // The child's exit status reports whether its in-memory PIN is still the old one; the parent
      // expects 0.
      _exit(memcmp(gateway_.szGatePin, kOldPin, 9) == 0 ? 0 : 1);
    }
    // The reply is written by the child on the socket it shares with the parent through fork.
    ExpectReply(c.code, c.note);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Files(), before_);
  }
  ExpectStartsWithOnly(kOldPin, kNewPin);
}

// A child changes the PIN and is killed after each step of the switch in turn. After
// start-up's recovery every file opens with exactly one of the PINs: the old one while
// the switch had not said it was done, the new one after.
TEST_F(PinServiceTest, CrashDuringTheChangeLeavesOnePinThatOpensEverything) {
  // With six encrypted tables this makes eight steps.
  const int files = 2 + kEncryptedTableCount;  // PIN file, key file, tables
  // Kill points up to files fall before the switch says it is done, so recovery must undo them.
  // files + 1 and files + 2 fall after it, so recovery must finish them.
  for (int kill_at : {0, 1, 2, 5, files, files + 1, files + 2}) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_at));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The callback receives each step's number and kills the child at the chosen one.
      ChangePin(gateway_, kOldPin, kNewPin, [&](int step) {
        if (step == kill_at) raise(SIGKILL);
      });
      // The parent asserts the child died by a signal, so each kill point must actually be
      // reached.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string error;
    const RecoverResult recovered = RecoverFileSwitch(gate_, &error);
    if (kill_at <= files) {
      EXPECT_EQ(recovered, RecoverResult::kUndone) << error;
      EXPECT_EQ(Files(), before_);
      ExpectStartsWithOnly(kOldPin, kNewPin);
    } else {
      EXPECT_EQ(recovered, RecoverResult::kFinished) << error;
      ExpectStartsWithOnly(kNewPin, kOldPin);
      EXPECT_EQ(ReadFile(gate_ + "Data/GatePin.dat.old"), before_["Data/GatePin.dat"]);
      // Back under the old PIN for the next round.
      memcpy(gateway_.szGatePin, kNewPin, 9);
      ASSERT_STREQ(ChangePin(gateway_, kNewPin, kOldPin).code, "0000");
      before_ = Files();
    }
  }
}

}  // namespace
}  // namespace veld::testing
