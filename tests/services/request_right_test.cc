/*
 * Tests CheckRequestRight, which returns 1 to let a client's business request through and 0 to
 * refuse or drop it, by session kind, by the operator's or group leader's service rights and, when
 * ExtFtpRight is '1', by per-mailbox file rights from the group and user file-right tables. The
 * fixture puts the session on one end of a socket pair and fills its incoming buffer with a plain
 * frame built by RequestFrame around FileHead. It then reads any refusal from the other end with
 * the session key. Each table insertion takes rightTableLock exclusively. Standalone tests cover
 * the name parser, name shortening, rights comparison and trimming.
 */
#include "services/request_right.h"
#include "wire/frame_view.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/ext_rights.h"
#include "config/permission_tables.h"
#include "platform/text_encoding.h"
#include "services/client_frames.h"
#include "services/client_link.h"
#include "services/file_op_head.h"
#include "services/session_record.h"
#include "support/transport_fixture.h"
#include "wire/message_records.h"

namespace veld::testing {
namespace {

using platform::GbkToUtf16Le;
using platform::Utf8ToGbk;

// UTF-16LE of a UTF-8 text, as file names travel.
std::string U16(const std::string& utf8) { return GbkToUtf16Le(Utf8ToGbk(utf8)); }

// The file-operation head: both name lengths, three numbers, the names.
std::string FileHead(const std::string& first, const std::string& second = "") {
  // The head starts as kFileOpHeadLen zero bytes, and the names follow it back to back. The
  // lengths are byte counts of the UTF-16LE names: "MAIL1\a.txt" has 11 characters, so U16 gives
  // 22 bytes and head[0] is 22.
  std::string head(kFileOpHeadLen, '\0');
  head[0] = static_cast<char>(first.size());
  head[1] = static_cast<char>(second.size());
  return head + first + second;
}

// A business request frame (plain): prefix, MSGTYPE, request header, data. `data_size`
// overrides the announced DataSize.
std::string RequestFrame(const std::string& domain, const std::string& name,
                         const std::string& type, const std::string& data = "",
                         long data_size = -1) {
  // Zero-initialised, so every field left unset is NUL. Domain and name are space-padded to 16
  // characters, the same padding AddUserRight and AddGroupRight store, because matching is exact.
  ReqHead head{};
  snprintf(head.TransId, sizeof head.TransId, "T000000000000042");
  snprintf(head.ClientTransId, sizeof head.ClientTransId, "C000000007");
  snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "%-16s", domain.c_str());
  snprintf(head.ServiceName, sizeof head.ServiceName, "%-16s", name.c_str());
  snprintf(head.ServiceType, sizeof head.ServiceType, "%s", type.c_str());
  // A negative data_size announces the real length, e.g. 30 bytes of data give "000000030". Tests
  // pass a different value to make DataSize disagree with the bytes present.
  snprintf(head.DataSize, sizeof head.DataSize, "%09ld",
           data_size >= 0 ? data_size : static_cast<long>(data.size()));
  head.SigFlag = '0';
  // "40" is one of the MSGTYPEs that the routing test classifies as checked for persons.
  return testing::ClientFrame("40", head, data);
}

// File services: one per operation.
constexpr char kExtRights[] =
    "# file services\n"
    "FILE|UPLOAD|01|0\n"
    "FILE|DOWNLOAD|01|1\n"
    "FILE|RENAME|03|2\n"
    "FILE|DELETE|01|3\n";

// One helper per file operation. Each puts a single UTF-16LE path in the head, and the mailbox is
// the part before the backslash.
std::string Upload(const std::string& path) {
  return RequestFrame("FILE", "UPLOAD", "01", FileHead(U16(path)));
}
std::string Download(const std::string& path) {
  return RequestFrame("FILE", "DOWNLOAD", "01", FileHead(U16(path)));
}
std::string Delete(const std::string& path) {
  return RequestFrame("FILE", "DELETE", "01", FileHead(U16(path)));
}
// Rename carries both names and uses type "03", as the table's RENAME line does.
std::string Rename(const std::string& from, const std::string& to) {
  return RequestFrame("FILE", "RENAME", "03", FileHead(U16(from), U16(to)));
}

// The session owns fds[0] and the test reads replies from fds[1]. The fixed 16-byte key lets
// Receive decrypt refusals. ExtFtpRight '0' keeps file rights out of the base tests.
class RequestRightTest : public TransportTest {
 protected:
  RequestRightTest() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    session_.client_socket = fds[0];
    session_.DesInBuf = NewBuffer();
    session_.DesOutBuf = NewBuffer();
    memcpy(session_.session_key, "0123456789abcdef", 16);
    session_.ssl_status = kSslLinked;
    gateway_.GateConfig.ExtFtpRight = '0';
  }
  ~RequestRightTest() override {
    close(session_.client_socket);
    close(client_);
  }

  RightTableSet& tables() { return gateway_.RightTableSet; }
  // An exclusive lock, held by each helper only for its one insertion.
  std::unique_lock<std::shared_mutex> Lock() {
    return std::unique_lock<std::shared_mutex>(gateway_.rightTableLock);
  }

  // Codes are padded to eight characters with spaces. AddHead must not return a negative value.
  void AddUser(const char* code, const char* group) {
    auto* user = new UserRecord{};
    snprintf(user->UserCode, sizeof user->UserCode, "%-8s", code);
    snprintf(user->GroupCode, sizeof user->GroupCode, "%-8s", group);
    auto lock = Lock();
    ASSERT_GE(tables().UserList.AddHead(user), 0);
  }
  void AddGroup(const char* code) {
    auto* group = new GroupRecord{};
    snprintf(group->GroupCode, sizeof group->GroupCode, "%-8s", code);
    auto lock = Lock();
    ASSERT_GE(tables().GroupList.AddHead(group), 0);
  }
  // The default text "000" is used by every right except the OperatorServiceRights cases, where
  // "001" passes and "110" is refused for the same exact type.
  void AddUserRight(const char* user, const char* domain, const char* name, const char* type,
                    const char* text = "000") {
    auto* right = new UserRightRecord{};
    snprintf(right->UserCode, sizeof right->UserCode, "%-8s", user);
    snprintf(right->ServiceDomain, sizeof right->ServiceDomain, "%-16s", domain);
    snprintf(right->ServiceName, sizeof right->ServiceName, "%-16s", name);
    snprintf(right->ServiceType, sizeof right->ServiceType, "%s", type);
    snprintf(right->RightText, sizeof right->RightText, "%s", text);
    right->RightKind = 'S';
    auto lock = Lock();
    ASSERT_GE(tables().UserRightList.AddHead(right), 0);
  }
  void AddGroupRight(const char* group, const char* domain, const char* name, const char* type) {
    auto* right = new GroupRightRecord{};
    snprintf(right->GroupCode, sizeof right->GroupCode, "%-8s", group);
    snprintf(right->ServiceDomain, sizeof right->ServiceDomain, "%-16s", domain);
    snprintf(right->ServiceName, sizeof right->ServiceName, "%-16s", name);
    snprintf(right->ServiceType, sizeof right->ServiceType, "%s", type);
    right->RightKind = 'S';
    auto lock = Lock();
    ASSERT_GE(tables().GroupRightList.AddHead(right), 0);
  }
  // A file right as the tables store it: fields padded with spaces.
  void AddFtpRight(TypedList<FtpRightRecord>& list, const char* code, const char* mailbox,
                   const char* pattern, const char* rights) {
    // A mailbox of eight '*' covers every mailbox, as G1 and OP3 show. The pattern is padded to 50
    // characters. Rights are four characters in the order kExtRights numbers them.
    auto* right = new FtpRightRecord{};
    snprintf(right->Code, sizeof right->Code, "%-8s", code);
    snprintf(right->FileClass, sizeof right->FileClass, "%-8s", mailbox);
    snprintf(right->PathPattern, sizeof right->PathPattern, "%-50s", pattern);
    snprintf(right->Rights, sizeof right->Rights, "%s", rights);
    auto lock = Lock();
    ASSERT_GE(list.AddHead(right), 0);
  }
  // Clears only the service rights. Users, groups and file rights stay in place between cases.
  void ClearServiceRights() {
    auto lock = Lock();
    tables().UserRightList.DeleteAll();
    tables().GroupRightList.DeleteAll();
  }

  // Kind and user code are written into the session before the check, and they stay there
  // afterwards. The direct CheckOperatorFileRight call in the rename test relies on that.
  int Check(int kind, const char* user, const std::string& frame) {
    session_.kind = kind;
    snprintf(session_.user_code, sizeof session_.user_code, "%s", user);
    Fill(*session_.DesInBuf, frame);
    return CheckRequestRight(gateway_, session_, FrameView::ReadClient(*session_.DesInBuf));
  }

  // Reads one reply: MSGTYPE and header; the Note without its padding.
  using Reply = testing::ClientReply;
  Reply Receive() { return testing::ReadReply(client_, session_.session_key, *NewBuffer()); }
  bool NothingSent() { return testing::NothingSent(client_); }

  // Checks `frame` for `user` of `kind`: a pass sends nothing, a refusal sends the Note
  // `note` (UTF-8).
  void Expect(int kind, const char* user, const std::string& frame, int verdict,
              const std::string& note, const std::string& label) {
    // A pass must leave the socket empty. A refusal must send exactly one "41" reply with RetCode
    // E001 and the GBK note. Drops, which answer nothing with 0, are checked with Check directly
    // instead.
    SCOPED_TRACE(label);
    EXPECT_EQ(Check(kind, user, frame), verdict);
    if (verdict == 1) {
      EXPECT_TRUE(NothingSent());
    } else {
      const Reply reply = Receive();
      EXPECT_EQ(reply.msgtype, "41");
      EXPECT_STREQ(reply.head.RetCode, "E001");
      EXPECT_EQ(reply.note, Utf8ToGbk(note));
    }
  }

  SessionRecord session_;
  int client_ = -1;
};

TEST_F(RequestRightTest, OperatorServiceRights) {
  const struct {
    const char* domain;
    const char* name;
    const char* type;
    const char* text;
    const char* req_domain;
    const char* req_name;
    const char* req_type;
    int verdict;
  } cases[] = {
      {"TRADE", "ORDER", "01", "001", "TRADE", "ORDER", "01", 1},
      {"TRADE", "ORDER", "01", "110", "TRADE", "ORDER", "01", 0},  // third character not '1'
      {"TRADE", "ORDER", "**", "000", "TRADE", "ORDER", "07", 1},
      {"TRADE", "ORDER", "02", "001", "TRADE", "ORDER", "01", 0},
      {"*ALL", "ORDER", "**", "000", "QUOTE", "ORDER", "01", 1},
      {"*ALL", "ORDER", "**", "000", "QUOTE", "CANCEL", "01", 0},
      {"TRADE", "****************", "05", "000", "TRADE", "ANYTHING", "09", 1},
      {"TRADE", "****************", "**", "000", "QUOTE", "ANYTHING", "01", 0},
      {"trade", "ORDER", "**", "000", "TRADE", "ORDER", "01", 0},  // exact, case included
      {"*ALL", "order", "**", "000", "TRADE", "ORDER", "01", 0},
  };
  // Each case starts from an empty service-right table. OP2's full wildcard right is present every
  // time and never lets OP1 through, so only rights under the session's own user code count.
  for (const auto& c : cases) {
    ClearServiceRights();
    AddUserRight("OP1", c.domain, c.name, c.type, c.text);
    AddUserRight("OP2", "*ALL", "****************", "**");  // someone else's right
    Expect(kKindOperator, "OP1", RequestFrame(c.req_domain, c.req_name, c.req_type), c.verdict,
           "该操作员无此权限!",
           std::string(c.domain) + "/" + c.name + "/" + c.type + " for " + c.req_domain + "/" +
               c.req_name + "/" + c.req_type);
  }
}

// The refusal copies TransId, ClientTransId and the padded ServiceName from the request, and
// announces no data.
TEST_F(RequestRightTest, RefusalAnswersTheRequestAndKeepsItsIdentity) {
  EXPECT_EQ(Check(kKindOperator, "OP1", RequestFrame("TRADE", "ORDER", "01")), 0);
  const Reply reply = Receive();
  EXPECT_EQ(reply.msgtype, "41");
  EXPECT_STREQ(reply.head.RetCode, "E001");
  EXPECT_STREQ(reply.head.TransId, "T000000000000042");
  EXPECT_STREQ(reply.head.ClientTransId, "C000000007");
  EXPECT_STREQ(reply.head.ServiceName, "ORDER           ");
  EXPECT_STREQ(reply.head.DataSize, "000000000");
  EXPECT_EQ(reply.note, Utf8ToGbk("该操作员无此权限!"));
}

TEST_F(RequestRightTest, GroupLeaderServiceRights) {
  const struct {
    const char* domain;
    const char* name;
    const char* type;
    const char* req_name;
    const char* req_type;
    int verdict;
  } cases[] = {
      {"TRADE", "****************", "01", "ORDER", "05", 1},
      {"TRADE", "ORDER", "**", "ORDER", "01", 0},  // business is for operators
      {"TRADE", "FTP_A_QS", "**", "FTP_A_QS", "04", 1},
      {"TRADE", "FTP_A_BULLET", "01", "FTP_A_BULLET", "01", 1},
      {"TRADE", "FTP_A_BULLET", "01", "FTP_A_BULLET", "02", 0},
      {"TRADE", "FTP_A_QS", "**", "FTP_A_BULLET", "01", 0},
      {"*ALL", "****************", "**", "ORDER", "01", 0},  // no domain wildcard here
  };
  // For a group leader, a name of 16 '*' or an exact "FTP_A_" name passes, and the type must then
  // match or be "**". An exact business name such as ORDER is refused, and "*ALL" gives no domain
  // match.
  for (const auto& c : cases) {
    ClearServiceRights();
    AddGroupRight("G1", c.domain, c.name, c.type);
    Expect(kKindGroupLeader, "G1", RequestFrame("TRADE", c.req_name, c.req_type), c.verdict,
           "组长不能做业务,请用操作员登录!",
           std::string(c.domain) + "/" + c.name + "/" + c.type + " for " + c.req_name);
  }
}

TEST_F(RequestRightTest, SessionKinds) {
  // The gate administrator passes unchecked; services and fast transfers never get here
  // and are dropped without a reply.
  EXPECT_EQ(Check(kKindGateAdmin, "ADMIN", RequestFrame("TRADE", "ORDER", "01")), 1);
  // Service and fast-transfer sessions get 0 with no reply. The NothingSent check covers all three
  // calls, since the admin pass sends nothing either.
  EXPECT_EQ(Check(kKindService, "SVC", RequestFrame("TRADE", "ORDER", "01")), 0);
  EXPECT_EQ(Check(kKindFastFtp, "SVC", RequestFrame("TRADE", "ORDER", "01")), 0);
  EXPECT_TRUE(NothingSent());
  // A frame too short for a request header is dropped too.
  AddUserRight("OP1", "*ALL", "****************", "**");
  // OP1 holds a full wildcard right, so only the 100-byte cut, too short for the request header,
  // can explain the 0.
  EXPECT_EQ(Check(kKindOperator, "OP1", RequestFrame("TRADE", "ORDER", "01").substr(0, 100)), 0);
  EXPECT_TRUE(NothingSent());
}

class FileRightTest : public RequestRightTest {
 protected:
  // Turns the file stage on. Every user, including OP9 who has no user record, gets a full service
  // right, and both groups get all FILE services, so any refusal here comes from the file stage.
  FileRightTest() {
    gateway_.GateConfig.ExtFtpRight = '1';
    {
      auto lock = Lock();
      // ParseExtRightText fills ExtRightList while the exclusive lock is held.
      EXPECT_EQ(ParseExtRightText(kExtRights, &tables().ExtRightList), 4);
    }
    // G1 may do everything everywhere; G2 only in PUB.
    AddGroup("G1");
    AddGroup("G2");
    AddFtpRight(tables().GroupFtpRightList, "G1", "********", "*", "1111");
    AddFtpRight(tables().GroupFtpRightList, "G2", "PUB", "*", "1111");
    // OP1 (G1) uploads and downloads text files in MAIL1 and renames anything there;
    // OP2 (G1) has no file right of his own; OP3 (G2) may do everything himself.
    AddUser("OP1", "G1");
    AddUser("OP2", "G1");
    AddUser("OP3", "G2");
    AddFtpRight(tables().UserFtpRightList, "OP1", "MAIL1", "*.txt", "1100");
    AddFtpRight(tables().UserFtpRightList, "OP1", "MAIL1", "*", "0010");
    AddFtpRight(tables().UserFtpRightList, "OP3", "********", "*", "1111");
    for (const char* user : {"OP1", "OP2", "OP3", "OP9"}) {
      AddUserRight(user, "*ALL", "****************", "**");
    }
    AddGroupRight("G1", "FILE", "****************", "**");
    AddGroupRight("G2", "FILE", "****************", "**");
  }
};

// A file request must pass both the group's file right and the user's own file right for the
// mailbox. The refusal text names the mailbox when no right covers it, and names the operation
// when a right covers the mailbox but not that operation.
TEST_F(FileRightTest, OperatorNeedsGroupAndOwnFileRight) {
  const struct {
    const char* user;
    std::string frame;
    int verdict;
    const char* note;
  } cases[] = {
      {"OP1", Upload("MAIL1\\a.txt"), 1, ""},
      {"OP1", Upload("MAIL1\\a.doc"), 0, "该操作员无MAIL1\\a.doc文件的上传权限!"},
      {"OP1", Upload("MAIL2\\a.txt"), 0, "该操作员无信箱MAIL2的文件操作权限!"},
      {"OP1", Delete("MAIL1\\a.txt"), 0, "该操作员无MAIL1\\a.txt文件的删除权限!"},
      {"OP1", Download("MAIL1\\a.txt"), 1, ""},
      // Notices and lists download without any file right; an upload of them does not.
      {"OP2", Download("MAIL7\\tz20260504.txt"), 1, ""},
      {"OP2", Download("MAIL7\\Ls.dat"), 1, ""},
      {"OP2", Upload("MAIL7\\TZ20260504.txt"), 0, "该操作员无信箱MAIL7的文件操作权限!"},
      // The group's right alone is not enough: the own stage refuses.
      {"OP2", Upload("MAIL1\\a.txt"), 0, "该操作员无信箱MAIL1的文件操作权限!"},
      // The own right alone is not enough either: the group stage refuses.
      {"OP3", Upload("MAIL1\\a.txt"), 0, "该操作员无信箱MAIL1的文件操作权限!"},
      {"OP3", Upload("PUB\\a.txt"), 1, ""},
      // A user right without a user record: the operation's text.
      {"OP9", Upload("PUB\\a.txt"), 0, "该操作员无此类文件的上传权限!"},
      // ...though notices still download before any user is looked up.
      {"OP9", Download("PUB\\TZ1.txt"), 1, ""},
      // Not a file service: the service right decides.
      {"OP2", RequestFrame("FILE", "LIST", "01"), 1, ""},
      // Long names are shortened in the text.
      {"OP1", Upload("MAIL1\\abcdefghijklmn.doc"), 0,
       "该操作员无MAIL1\\abcdefgh...mn.doc文件的上传权限!"},
  };
  for (const auto& c : cases) Expect(kKindOperator, c.user, c.frame, c.verdict, c.note, c.user);
}

// Both the old and the new name need the rename right. The refusal names whichever mailbox lacks
// it, here MAIL2 in either direction.
TEST_F(FileRightTest, RenameNeedsTheRightOnBothNames) {
  const struct {
    const char* from;
    const char* to;
    int verdict;
    const char* note;
  } cases[] = {
      {"MAIL1\\a.doc", "MAIL1\\b.doc", 1, ""},
      {"MAIL1\\a.doc", "MAIL2\\b.doc", 0, "该操作员无信箱MAIL2的文件操作权限!"},
      {"MAIL2\\a.doc", "MAIL1\\b.doc", 0, "该操作员无信箱MAIL2的文件操作权限!"},
  };
  for (const auto& c : cases) {
    Expect(kKindOperator, "OP1", Rename(c.from, c.to), c.verdict, c.note,
           std::string(c.from) + " -> " + c.to);
  }
  // The direct check reports the reason without answering.
  Fill(*session_.DesInBuf, Rename("MAIL1\\a.doc", "MAIL2\\b.doc"));
  std::string text;
  EXPECT_EQ(
      CheckOperatorFileRight(gateway_, session_, FrameView::ReadClient(*session_.DesInBuf), &text),
      0);
  EXPECT_EQ(text, Utf8ToGbk("该操作员无信箱MAIL2的文件操作权限!"));
  EXPECT_TRUE(NothingSent());
}

// A group leader is checked against its group's file rights: G1's wildcard mailbox covers ANY,
// while G2's right covers only PUB, for deletes as well as uploads.
TEST_F(FileRightTest, GroupLeaderUsesTheGroupsFileRights) {
  Expect(kKindGroupLeader, "G1", Upload("ANY\\x.bin"), 1, "", "G1 anywhere");
  Expect(kKindGroupLeader, "G2", Upload("MAIL1\\x.bin"), 0, "该操作员无信箱MAIL1的文件操作权限!",
         "G2 outside PUB");
  Expect(kKindGroupLeader, "G2", Delete("PUB\\x.bin"), 1, "", "G2 in PUB");
}

// With ExtFtpRight '0' no file head is parsed, so even a missing head passes on the service right
// alone.
TEST_F(FileRightTest, WithoutExtFtpRightTheServiceRightDecides) {
  gateway_.GateConfig.ExtFtpRight = '0';
  Expect(kKindOperator, "OP2", Upload("MAIL1\\a.txt"), 1, "", "no own right");
  Expect(kKindOperator, "OP1", RequestFrame("FILE", "UPLOAD", "01"), 1, "", "no file head");
}

// Every malformed head gets the same generic refusal text instead of a mailbox or operation name.
TEST_F(FileRightTest, MalformedFileHeadsAreRefused) {
  const std::string name = U16("MAIL1\\a.txt");
  std::string odd = FileHead(name);
  // 21 is odd, so it cannot be a whole number of UTF-16 units.
  odd[0] = static_cast<char>(name.size() - 1);
  std::string past = FileHead(name);
  // It claims 24 bytes where only 22 follow the head.
  past[0] = static_cast<char>(name.size() + 2);
  std::string nul_inside = FileHead(U16("MAIL1\\a") + std::string(2, '\0') + U16("b.txt"));
  const struct {
    std::string frame;
    const char* label;
  } cases[] = {
      {RequestFrame("FILE", "UPLOAD", "01", odd), "odd length"},
      {RequestFrame("FILE", "UPLOAD", "01", past), "length past the data"},
      // The names are in the frame but DataSize does not cover them.
      {RequestFrame("FILE", "UPLOAD", "01", FileHead(name), static_cast<long>(kFileOpHeadLen + 4)),
       "length past DataSize"},
      {RequestFrame("FILE", "UPLOAD", "01", FileHead(name), 999), "DataSize past the frame"},
      {RequestFrame("FILE", "UPLOAD", "01", std::string(10, '\0')), "head cut short"},
      {RequestFrame("FILE", "UPLOAD", "01"), "no data"},
      {Upload("a.txt"), "no backslash"},
      {Upload("MAILBOX12\\a.txt"), "mailbox of 9 bytes"},
      {Upload("MAIL1\\sub\\a.txt"), "mailbox holding a backslash"},
      {RequestFrame("FILE", "UPLOAD", "01", nul_inside), "NUL inside the name"},
      {Rename("MAIL1\\a.txt", "b.txt"), "rename to a name without mailbox"},
  };
  // All cases use OP1, whose rights would cover MAIL1\a.txt, so the malformed head alone causes
  // each refusal.
  for (const auto& c : cases) {
    Expect(kKindOperator, "OP1", c.frame, 0, "该操作员无此类文件的操作权限!", c.label);
  }
}

// The boolean picks the first (false) or second (true) name. The chosen name is split at its
// backslash into mailbox and file, both in GBK.
TEST(FileOpHeadTest, PicksAndSplitsTheName) {
  const std::string data =
      FileHead(U16("OLD\\a.txt"), U16("收件箱\\乗x.txt") + std::string(2, '\0'));
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  FileOpName name;
  ASSERT_EQ(ParseFileOpHead(bytes, data.size(), false, &name), 1);
  EXPECT_EQ(name.mailbox, "OLD");
  EXPECT_EQ(name.file, "a.txt");
  // The second name: a GBK trail byte equal to a backslash does not split it, and the
  // terminating NUL is dropped.
  ASSERT_EQ(ParseFileOpHead(bytes, data.size(), true, &name), 1);
  EXPECT_EQ(name.mailbox, Utf8ToGbk("收件箱"));
  EXPECT_EQ(name.file, Utf8ToGbk("乗x.txt"));
  // One byte short of the second name.
  EXPECT_EQ(ParseFileOpHead(bytes, data.size() - 1, true, &name), 0);
  // With one byte missing, even the first name fails, so the whole head is checked whichever name
  // is picked.
  EXPECT_EQ(ParseFileOpHead(bytes, data.size() - 1, false, &name), 0);
  // An empty mailbox and an empty file name are still names with a backslash.
  const std::string bare = FileHead(U16("\\"));
  ASSERT_EQ(
      ParseFileOpHead(reinterpret_cast<const uint8_t*>(bare.data()), bare.size(), false, &name), 1);
  EXPECT_EQ(name.mailbox, "");
  EXPECT_EQ(name.file, "");
}

// A 15-byte name stays whole. A longer one keeps up to 8 bytes, "...", and up to 6 bytes from the
// end, giving up bytes rather than split a two-byte character. With "中" at bytes 7–8 the head
// keeps 7 bytes. In "abcdefghij中文中x" the last 6 bytes begin inside "中", so only "文中x" (5 bytes)
// remains.
TEST(ShortFileNameTest, KeepsWholeCharactersAroundTheEllipsis) {
  const std::string zhong = Utf8ToGbk("中");
  const std::string wen = Utf8ToGbk("文");
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmnopqrst", "abcdefgh...opqrst"},
      {"abcdefg" + zhong + "hijklmnopq", "abcdefg...lmnopq"},
      {"abcdefghij" + zhong + wen + zhong + "x", "abcdefgh..." + wen + zhong + "x"},
      {"abcdefghij" + std::string("a") + zhong + wen + zhong, "abcdefgh..." + zhong + wen + zhong},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFileName(c.name), c.shown) << c.name;
}

// Each traced case: a held '2' covers a wanted '1', while 0xB1, negative as a signed char, does
// not. A held string that is null or shorter than four bytes gives the generic text, and a fifth
// position is never looked at. The text of a refusal names the operation of the uncovered
// position.
TEST(RightsCoverTest, EachPositionMustBeCovered) {
  const struct {
    const char* held;
    const char* wanted;
    int covered;
    const char* text;
  } cases[] = {
      {"1111", "0100", 1, ""},
      {"2000", "1000", 1, ""},
      {"1011", "0100", 0, "该操作员无此类文件的下载权限!"},
      {"1101", "0010", 0, "该操作员无此类文件的更名权限!"},
      {"\xB1"
       "111",
       "1000", 0, "该操作员无此类文件的上传权限!"},  // compared as signed bytes
      {"11", "0100", 0, "该操作员无此权限!"},
      {"11111", "00001", 1, ""},  // only four positions count
      {nullptr, "0001", 0, "该操作员无此权限!"},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(RightsCover(c.held, c.wanted, &text), c.covered) << c.wanted;
    if (c.covered == 0) {
      EXPECT_EQ(text, Utf8ToGbk(c.text)) << c.wanted;
    }
  }
}

// TrimSpaces works in place, so each text is copied into a writable buffer first. "MAIL1   " shows
// the padded table fields it is used on.
TEST(TrimSpacesTest, RemovesSpacesAndTabsAtBothEnds) {
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {{" \t a b \t", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}, {"MAIL1   ", "MAIL1"}};
  for (const auto& c : cases) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%s", c.text);
    TrimSpaces(buffer);
    EXPECT_STREQ(buffer, c.trimmed) << c.text;
  }
}

}  // namespace
}  // namespace veld::testing
