// The operator services through real frames: who may do what and in which order the
// refusals come, what the replies hold (never a stored password digest), that a change is
// on disk before "0000" and undone in memory when it cannot be saved, the cascade of a
// deleted user, and the changes mirrored to the business hall.
#include "services/operator_manager.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "services/operator_fixture.h"

namespace veld::testing {
namespace {

// One expected refusal: a label for failure messages, the session kind to act as, the request
// frame, the expected return code and the expected note, written here as plain text and converted
// with Gbk before comparing.
struct Refused {
  const char* what;
  int kind;
  std::string frame;
  const char* code;
  const char* note;
};

class OperatorManagerTest : public OperatorTest {
 protected:
  // Each case acts as OP01 for an operator and as LEAD01 for any other kind, both in group LEAD01.
  void ExpectRefusals(const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
      As(c.kind, c.kind == kKindOperator ? "OP01" : "LEAD01", "LEAD01");
      const ClientReply reply = Status(c.frame);
      EXPECT_STREQ(reply.head.RetCode, c.code) << c.what;
      EXPECT_EQ(reply.note, Gbk(c.note)) << c.what;
      // A refusal carries the transaction id T000000000000042, unlike the F1 record reply, whose
      // TransId is blank.
      EXPECT_STREQ(reply.head.TransId, "T000000000000042") << c.what;
    }
  }
};

TEST_F(OperatorManagerTest, GatesComeBeforeAnyCheckOfTheService) {
  User("OP01", "LEAD01");
  // With the extension off, services 13, 14 and 16 are refused before their bodies are looked at,
  // so an empty 14 body and a doubled 16 body get the same E001.
  gateway_.GateConfig.ExtFtpRight = '0';
  const std::string ftp = Wire(Ftp("OP01", "MB01", "*.txt", "1100"));
  ExpectRefusals({
      {"ftp query off", kKindGroupLeader, Request("13", Wire(Body("OP01"))), "E001",
       "网关未启用文件服务扩展权限!"},
      {"ftp add off, even short", kKindOperator, Request("14", ""), "E001",
       "网关未启用文件服务扩展权限!"},
      {"ftp modify off", kKindGroupLeader, Request("16", ftp + ftp), "E001",
       "网关未启用文件服务扩展权限!"},
  });
  gateway_.GateConfig.ExtFtpRight = '1';
  // With it on, checks come in the order session kind, then service type, then body size: a user
  // body cut to 224 bytes, an FTP right cut to 69, or a whole right followed by a cut one all get
  // E111.
  ExpectRefusals({
      {"mailboxes", kKindOperator, Request("17"), "E001", "只有组长才有此权限!"},
      {"unknown type", kKindGroupLeader, Request("99"), "EA01", "无效的业务类型!"},
      {"short body", kKindGroupLeader, Request("03", Wire(Body("OP09")).substr(0, 224)), "E111",
       "无效的DataSize!"},
      {"short right", kKindGroupLeader, Request("14", ftp.substr(0, 69)), "E111",
       "无效的DataSize!"},
      {"short pair", kKindGroupLeader, Request("16", ftp + ftp.substr(0, 69)), "E111",
       "无效的DataSize!"},
  });
  // Signing a client's data still answers as the signing service (no key here).
  const ClientReply signed_reply = Status(Request("20", "data to sign"));
  EXPECT_STREQ(signed_reply.head.RetCode, "E020");
}

TEST_F(OperatorManagerTest, QryUsrShowsWhatTheSessionMaySeeWithoutTheDigest) {
  User("OP01", "LEAD01");
  User("OP02", "LEAD01");
  User("OP77", "LEAD77");
  // Operators see only themselves, a leader only its own group's users and the gate administrator
  // any user; an unknown code gives E002.
  const struct {
    int kind;
    const char* user;
    const char* group;
    const char* asked;
    const char* code;
    const char* shown;  // the record that comes back with "0000"
  } cases[] = {
      {kKindOperator, "OP01", "LEAD01", "op01", "0000", "OP01"},  // codes ignore case
      {kKindOperator, "OP01", "LEAD01", "OP02", "E001", ""},
      {kKindGroupLeader, "LEAD01", "LEAD01", "OP02", "0000", "OP02"},
      {kKindGroupLeader, "LEAD01", "LEAD01", "OP77", "E001", ""},
      {kKindGateAdmin, "GATE0001", "", "OP77", "0000", "OP77"},
      {kKindGateAdmin, "GATE0001", "", "NOBODY", "E002", ""},
  };
  for (const auto& c : cases) {
    As(c.kind, c.user, c.group);
    ASSERT_EQ(Handle(Request("00", Wire(Body(c.asked)))), 1);
    const ClientReply reply = Receive();
    EXPECT_STREQ(reply.head.RetCode, c.code) << c.user << " asks " << c.asked;
    // Only granted requests carry a record to inspect.
    if (std::string(c.code) != "0000") continue;
    EXPECT_EQ(reply.msgtype, "F1");
    // The record reply carries a blank transaction id of 16 spaces and a blank client id of 10.
    EXPECT_STREQ(reply.head.TransId, std::string(16, ' ').c_str());
    EXPECT_STREQ(reply.head.ClientTransId, std::string(10, ' ').c_str());
    EXPECT_STREQ(reply.head.ServiceType, "00");
    // Exactly one record, one table row long.
    ASSERT_EQ(reply.data.size(), kUserTableLen);
    UserRecord shown{};
    DecodeRecord(reply.data.data(), kUserTableLen, kUserRecordIn, &shown);
    EXPECT_EQ(Trim(shown.UserCode), c.shown);
    // The digest field comes back as 32 spaces while the other fields, such as Field6, keep their
    // stored values.
    EXPECT_STREQ(shown.PasswordDigest, std::string(32, ' ').c_str());
    EXPECT_STREQ(shown.Field6, "F6      ");
  }
}

TEST_F(OperatorManagerTest, QryGroupUsrListsTheGroupInTableOrderWithoutDigests) {
  User("OP01", "LEAD01");
  User("OP77", "LEAD77");
  // Users are added as OP01, OP77, OP02, and the list below comes back OP02 before OP01, the same
  // newest-first order in which AddUsr puts a new user at the head.
  User("OP02", "LEAD01");
  ExpectRefusals({{"operator", kKindOperator, Request("07", Wire(Body("OP01"))), "E001",
                   "只有组长才有此权限!"}});
  As(kKindGroupLeader, "LEAD01", "LEAD01");
  // A leader's request names no group; the session's own group is listed.
  ASSERT_EQ(Handle(Request("07", Wire(Body("")))), 1);
  ClientReply reply = Receive();
  EXPECT_EQ(reply.msgtype, "E7");
  EXPECT_STREQ(reply.head.TransId, "T000000000000042");
  ASSERT_EQ(reply.data.size(), 2 * kUserTableLen);
  // Each record holds the user code at offset 48.
  EXPECT_EQ(reply.data.substr(48, 8), "OP02    ");
  EXPECT_EQ(reply.data.substr(kUserTableLen + 48, 8), "OP01    ");
  EXPECT_EQ(reply.data.find(Digest('a')), std::string::npos);
  // The gate administrator names the group in the request.
  As(kKindGateAdmin, "GATE0001", "");
  // The administrator names the group in the second field, in lower case, and it is matched
  // without regard to case.
  ASSERT_EQ(Handle(Request("07", Wire(Body("", "lead77")))), 1);
  reply = Receive();
  ASSERT_EQ(reply.data.size(), kUserTableLen);
  EXPECT_EQ(reply.data.substr(48, 8), "OP77    ");
}

TEST_F(OperatorManagerTest, AddUsrRefusesInOrderThenStoresTheNewUserFirst) {
  Group("LEAD02");
  User("OP01", "LEAD01");
  // Refusals come in this order: the operator kind, a leader's other group, a code equal to the
  // gateway's own user, then an existing group code and an existing user, all codes matched
  // ignoring case.
  ExpectRefusals({
      {"operator", kKindOperator, Request("03", Wire(Body("OP09"))), "E001", "该操作员无此权限!"},
      {"other group", kKindGroupLeader, Request("03", Wire(Body("OP09", "LEAD02"))), "E001",
       "该操作员无此权限!"},
      {"gate user", kKindGroupLeader, Request("03", Wire(Body("gate0001"))), "E002",
       "新增操作员代码不能和VELD用户代码一致!"},
      {"a group code", kKindGroupLeader, Request("03", Wire(Body("LEAD02"))), "E002",
       "该用户已经存在!"},
      {"a user", kKindGroupLeader, Request("03", Wire(Body("op01"))), "E002", "该用户已经存在!"},
  });
  // After all five refusals the table is unchanged.
  EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP01"}));

  EXPECT_STREQ(Status(Request("03", Wire(Body("OP09")))).head.RetCode, "0000");
  // The new user goes to the head of the table.
  ASSERT_EQ(UserCodes(), (std::vector<std::string>{"OP09", "OP01"}));
  const UserRecord& added = *tables().UserList.GetHeadData();
  EXPECT_STREQ(added.PasswordDigest, Digest('n').c_str());
  EXPECT_STREQ(added.Field4, "0123456789");
  EXPECT_STREQ(added.Field8, "eight   ");
  EXPECT_EQ(added.Field9, 'Y');
  // A stored count of 2 shows the table with both users was written before "0000" came back.
  EXPECT_EQ(StoredCount(kUserTableId), 2);

  FailSaves(kUserTableId);
  const ClientReply failed = Status(Request("03", Wire(Body("OP10"))));
  EXPECT_STREQ(failed.head.RetCode, "E003");
  EXPECT_EQ(failed.note, Gbk("增加用户失败!"));
  // When saving fails the reply is E003 and OP10 is taken out of memory again.
  EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP09", "OP01"}));
}

TEST_F(OperatorManagerTest, DelUsrRemovesEverythingOfTheUserAndEndsAllItsSessions) {
  User("OP01", "LEAD01");
  User("OP02", "LEAD01");
  UserRight("OP01", "KESTRA", "QUERY", "01");
  UserRight("OP02", "KESTRA", "QUERY", "01");
  UserRight("OP01", "KESTRA", "TRADE", "**");
  Put(tables().UserFtpRightList, Ftp("OP01", "MB01", "*.txt", "1100"));
  Put(tables().UserFtpRightList, Ftp("OP02", "MB01", "*.txt", "1100"));
  Put(tables().UserFtpRightList, Ftp("OP01", "********", "*", "0100"));
  // Five sessions: OP01 as operator, OP02, "op01" in lower case, OP01 as a service, and a
  // group-leader session whose code is OP01.
  SessionRecord first, second, service, other, leader;
  const struct {
    SessionRecord* s;
    int kind;
    const char* code;
  } sessions[] = {{&first, kKindOperator, "OP01"},
                  {&other, kKindOperator, "OP02"},
                  {&second, kKindOperator, "op01"},
                  {&service, kKindService, "OP01"},
                  {&leader, kKindGroupLeader, "OP01"}};
  for (const auto& x : sessions) {
    x.s->kind = x.kind;
    snprintf(x.s->user_code, sizeof x.s->user_code, "%s", x.code);
    x.s->ssl_status = kSslLinked;
    gateway_.PtrThreadList.AddHead(x.s);
  }

  // Link(Done) makes the business hall answer the mirrored change with success.
  Link(Done);
  EXPECT_STREQ(Status(Request("04", Wire(Body("op01")))).head.RetCode, "0000");
  Unlink();
  EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP02"}));
  // Only OP02's right and FTP right remain, in memory and in the stored tables.
  EXPECT_EQ(tables().UserRightList.GetCount(), 1);
  EXPECT_EQ(tables().UserFtpRightList.GetCount(), 1);
  EXPECT_EQ(StoredCount(kUserTableId), 1);
  EXPECT_EQ(StoredCount(kUserRightTableId), 1);
  EXPECT_EQ(StoredCount(kUserFtpRightTableId), 1);
  // OP01's operator and service sessions, in either case, go back to kSslWait; OP02's session and
  // the leader-kind one stay kSslLinked.
  EXPECT_EQ(first.ssl_status.load(), kSslWait);
  EXPECT_EQ(second.ssl_status.load(), kSslWait);
  EXPECT_EQ(service.ssl_status.load(), kSslWait);
  EXPECT_EQ(other.ssl_status.load(), kSslLinked);
  EXPECT_EQ(leader.ssl_status.load(), kSslLinked);

  // What the business hall was told.
  const auto bodies = peer_->Bodies();
  // One notice per deleted user.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_STREQ(bodies[0].GateUser, "GATE0001");
  EXPECT_STREQ(bodies[0].OperatorCode, "OP01    ");
  EXPECT_EQ(Trim(bodies[0].OperatorField4), "F4-OP01");
  EXPECT_EQ(Trim(bodies[0].OperatorName), "Name");
  // The hall receives a blank digest for a deletion.
  EXPECT_STREQ(bodies[0].PasswordDigest, std::string(32, ' ').c_str());
  EXPECT_EQ(bodies[0].Field6, '1');
  EXPECT_EQ(bodies[0].Field7, '5');
  // The acting user is the leader that sent the request.
  EXPECT_EQ(Trim(bodies[0].ActingUser), "LEAD01");
}

TEST_F(OperatorManagerTest, DelUsrChangesNothingWhenRefusedOrNotStored) {
  User("OP01", "LEAD01");
  User("OP77", "LEAD77");
  UserRight("OP01", "KESTRA", "QUERY", "01");
  Put(tables().UserFtpRightList, Ftp("OP01", "MB01", "*.txt", "1100"));
  ExpectRefusals({
      {"operator", kKindOperator, Request("04", Wire(Body("OP01"))), "E001", "该操作员无此权限!"},
      {"unknown", kKindGroupLeader, Request("04", Wire(Body("OP09"))), "E004", "该用户不存在!"},
      {"other group", kKindGroupLeader, Request("04", Wire(Body("OP77"))), "E001",
       "该操作员无此权限!"},
  });
  SessionRecord open;
  snprintf(open.user_code, sizeof open.user_code, "OP01");
  open.ssl_status = kSslLinked;
  gateway_.PtrThreadList.AddHead(&open);

  // The hall answers "0000" overall but with a failing item, and that item alone makes the
  // deletion a refusal.
  Link([](const YYTManageBody&) {
    return HallAnswer{"0000", "", Items({HallItem("0001", "no such account")}), {}};
  });
  ClientReply reply = Status(Request("04", Wire(Body("OP01"))));
  EXPECT_STREQ(reply.head.RetCode, "E001");
  // The note is built from the item's code and text, which are not converted with Gbk.
  EXPECT_EQ(reply.note, "DelYYTUsr[0001-no such account]!");
  // Nothing changed: the hall is asked before anything local is removed, and the open session
  // stays linked.
  EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP77", "OP01"}));
  EXPECT_EQ(tables().UserRightList.GetCount(), 1);
  EXPECT_EQ(tables().UserFtpRightList.GetCount(), 1);
  EXPECT_EQ(open.ssl_status.load(), kSslLinked);
  Unlink();

  // Stored rights first, then the user: a user table that cannot be written puts the
  // rights back in memory and on disk.
  ASSERT_EQ(StoredCount(kUserRightTableId), -1);  // never saved so far
  FailSaves(kUserTableId);
  Link(Done);
  reply = Status(Request("04", Wire(Body("OP01"))));
  Unlink();
  EXPECT_STREQ(reply.head.RetCode, "E005");
  EXPECT_EQ(reply.note, Gbk("删除用户失败!"));
  EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP77", "OP01"}));
  EXPECT_EQ(tables().UserRightList.GetCount(), 1);
  EXPECT_EQ(tables().UserFtpRightList.GetCount(), 1);
  // No rights table had been stored before, so a count of 1 now shows the rights tables were
  // written again with OP01's rights after the user table failed.
  EXPECT_EQ(StoredCount(kUserRightTableId), 1);
  EXPECT_EQ(StoredCount(kUserFtpRightTableId), 1);
  EXPECT_EQ(open.ssl_status.load(), kSslLinked);
}

TEST_F(OperatorManagerTest, ModifyUsrPwdChangesOnlyTheDigestAfterTheBusinessHall) {
  User("OP01", "LEAD01", 'a');
  User("OP02", "LEAD01", 'b');
  OperatorRecord change = Body("op01");
  snprintf(change.OldPasswordDigest, sizeof change.OldPasswordDigest, "%s", Digest('a').c_str());
  snprintf(change.NewPasswordDigest, sizeof change.NewPasswordDigest, "%s", Digest('c').c_str());
  OperatorRecord wrong_old = change;
  // Changing the last character makes the old digest differ by one byte.
  wrong_old.OldPasswordDigest[31] = 'x';
  As(kKindOperator, "OP01", "LEAD01");
  ExpectRefusals({
      {"someone else", kKindOperator, Request("08", Wire(Body("OP02"))), "E001",
       "该操作员无此权限!"},
      {"old password", kKindOperator, Request("08", Wire(wrong_old)), "E006", "旧密码不对!"},
  });
  As(kKindGroupLeader, "LEAD01", "LEAD01");  // a leader is no user
  // LEAD01 has no user record, so E004.
  EXPECT_STREQ(Status(Request("08", Wire(Body("LEAD01")))).head.RetCode, "E004");

  As(kKindOperator, "OP01", "LEAD01");
  // The hall's own code and text go into the note in brackets.
  Link([](const YYTManageBody&) { return HallAnswer{"E099", "hall closed", "", {}}; });
  ClientReply reply = Status(Request("08", Wire(change)));
  Unlink();
  EXPECT_STREQ(reply.head.RetCode, "E001");
  EXPECT_EQ(reply.note, "ModifyYYTUsrPwd" + Gbk("失败") + "[E099-hall closed]!");
  // FindIndex(1) is OP01, since OP02 was added later and sits at the head.
  EXPECT_STREQ(tables().UserList.GetAt(tables().UserList.FindIndex(1))->PasswordDigest,
               Digest('a').c_str());

  FailSaves(kUserTableId);
  Link(Done);
  reply = Status(Request("08", Wire(change)));
  Unlink();
  // A failed save gives EEEE and leaves the digest in memory as it was.
  EXPECT_STREQ(reply.head.RetCode, "EEEE");
  EXPECT_EQ(reply.note, Gbk("保存权限表失败!"));
  // This reference is taken before the successful change and read after it, so the change has to
  // be made in place.
  const UserRecord& stored = *tables().UserList.GetAt(tables().UserList.FindIndex(1));
  EXPECT_STREQ(stored.PasswordDigest, Digest('a').c_str());

  {
    std::unique_lock<std::shared_mutex> lock(gateway_.rightTableLock);
    tables().load[kUserTableId] = TableLoad::kNotLoaded;
  }
  Link(Done);
  EXPECT_STREQ(Status(Request("08", Wire(change))).head.RetCode, "0000");
  Unlink();
  // Only the digest changes; Field6 and Field8 keep their values.
  EXPECT_STREQ(stored.PasswordDigest, Digest('c').c_str());
  EXPECT_STREQ(stored.Field6, "F6      ");
  EXPECT_STREQ(stored.Field8, "F8      ");
  EXPECT_EQ(StoredCount(kUserTableId), 2);
  // The business hall gets the new digest, never the stored one.
  const auto bodies = peer_->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_STREQ(bodies[0].PasswordDigest, Digest('c').c_str());
  // Field7 is '3' here, '5' for a deleted user and '1' or '2' for adding or withdrawing a hall
  // right.
  EXPECT_EQ(bodies[0].Field7, '3');
}

TEST_F(OperatorManagerTest, AddUsrRightNeedsAGroupRightAndForwardsBusinessHallRights) {
  User("OP01", "LEAD01", 'd');
  GroupRight("LEAD01", "KESTRA", "QUERY", "**");
  // The group holds QUERY with type "**" and TRADE only with type 02 and kind '1'.
  GroupRight("LEAD01", "KESTRA", "TRADE", "02", '1');
  // QUERY asked with kind '1' is not covered, nor TRADE with type 03 where the group holds only
  // 02.
  ExpectRefusals({
      {"not covered: kind", kKindGroupLeader,
       Request("09", Wire(RightBody("OP01", "KESTRA", "QUERY", "01", '1'))), "E001",
       "该操作员无此权限!"},
      {"not covered: type", kKindGroupLeader,
       Request("09", Wire(RightBody("OP01", "KESTRA", "TRADE", "03", '1'))), "E001",
       "该操作员无此权限!"},
  });
  // "**" in the group right covers any type of that domain and name.
  EXPECT_STREQ(Status(Request("09", Wire(RightBody("OP01", "KESTRA", "QUERY", "07")))).head.RetCode,
               "0000");
  ASSERT_EQ(tables().UserRightList.GetCount(), 1);
  // The stored right takes the user's group padded to eight, and right text "001".
  const UserRightRecord& added = *tables().UserRightList.GetHeadData();
  EXPECT_STREQ(added.GroupCode, "LEAD01  ");
  EXPECT_STREQ(added.ServiceType, "07");
  EXPECT_STREQ(added.RightText, "001");
  EXPECT_EQ(StoredCount(kUserRightTableId), 1);
  ExpectRefusals(
      {{"twice", kKindGroupLeader, Request("09", Wire(RightBody("OP01", "KESTRA", "QUERY", "07"))),
        "E002", "该权限已经存在!"}});

  FailSaves(kUserRightTableId);
  ExpectRefusals({{"not stored", kKindGroupLeader,
                   Request("09", Wire(RightBody("OP01", "KESTRA", "QUERY", "08"))), "EEEE",
                   "保存权限表失败!"}});
  // After the failed save the table still holds one right.
  EXPECT_EQ(tables().UserRightList.GetCount(), 1);

  // A business-hall right is kept by the central server only.
  HallRights({"KESTRA/TRADE/02/1"});
  Link(Done);
  EXPECT_STREQ(
      Status(Request("09", Wire(RightBody("OP01", "KESTRA", "TRADE", "02", '1')))).head.RetCode,
      "0000");
  Unlink();
  // Still only one local right.
  EXPECT_EQ(tables().UserRightList.GetCount(), 1);
  const auto bodies = peer_->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].Field7, '1');
  EXPECT_EQ(bodies[0].RightKind, '1');
  EXPECT_STREQ(bodies[0].ServiceDomain, "KESTRA          ");
  EXPECT_STREQ(bodies[0].ServiceName, "TRADE           ");
  EXPECT_STREQ(bodies[0].ServiceType, "02");
  // Unlike the notice for a deletion, this one carries OP01's stored digest.
  EXPECT_STREQ(bodies[0].PasswordDigest, Digest('d').c_str());
}

TEST_F(OperatorManagerTest, DelAndModifyUsrRightWorkOnTheFirstMatchingRight) {
  User("OP01", "LEAD01");
  // The TRADE right is added last and sits at the head, so FindIndex(1) is the QUERY right.
  UserRight("OP01", "KESTRA", "QUERY", "01", 'S', "001");
  UserRight("OP01", "KESTRA", "TRADE", "02", '1', "001");
  EXPECT_STREQ(Status(Request("12", Wire(RightBody("OP01", "KESTRA", "QUERY", "01", 'S', "011"))))
                   .head.RetCode,
               "0000");
  EXPECT_STREQ(tables().UserRightList.GetAt(tables().UserRightList.FindIndex(1))->RightText, "011");
  // Matching includes type and kind: type 02 or kind 'X' finds nothing.
  ExpectRefusals({
      {"modify missing", kKindGroupLeader,
       Request("12", Wire(RightBody("OP01", "KESTRA", "QUERY", "02"))), "E007", "该权限不存在!"},
      {"delete missing", kKindGroupLeader,
       Request("10", Wire(RightBody("OP01", "KESTRA", "QUERY", "01", 'X'))), "E007",
       "该权限不存在!"},
  });
  EXPECT_STREQ(Status(Request("10", Wire(RightBody("OP01", "KESTRA", "QUERY", "01")))).head.RetCode,
               "0000");
  EXPECT_EQ(tables().UserRightList.GetCount(), 1);
  EXPECT_EQ(StoredCount(kUserRightTableId), 1);

  // Withdrawing a business-hall right goes to the central server; its refusal is shown.
  HallRights({"KESTRA/TRADE/02/1"});
  // TRADE/02 with kind '1' is a hall right, so withdrawing it asks the hall first, and on its
  // refusal the local right stays.
  Link([](const YYTManageBody&) {
    return HallAnswer{"0000", "", Items({HallItem("0002", "no such right")}), {}};
  });
  const ClientReply reply =
      Status(Request("10", Wire(RightBody("OP01", "KESTRA", "TRADE", "02", '1'))));
  Unlink();
  EXPECT_STREQ(reply.head.RetCode, "E001");
  EXPECT_EQ(reply.note, "DelYYTRight" + Gbk("失败") + "[0002-no such right]!");
  EXPECT_EQ(tables().UserRightList.GetCount(), 1);
  ASSERT_EQ(peer_->Bodies().size(), 1u);
  EXPECT_EQ(peer_->Bodies()[0].Field7, '2');
  EXPECT_EQ(peer_->Bodies()[0].RightKind, '1');
}

TEST_F(OperatorManagerTest, FtpRightsAreGrantedOnlyWithinTheGroupsRights) {
  User("OP01", "LEAD01");
  User("OP77", "LEAD77");
  // The group may use *.txt in MB01 with rights 1100, and report* in any mailbox ("********") with
  // 0100.
  Put(tables().GroupFtpRightList, Ftp("LEAD01", "MB01", "*.txt", "1100"));
  Put(tables().GroupFtpRightList, Ftp("LEAD01", "********", "report*", "0100"));
  // Refused: a user of another group, MB02 where a.txt matches no group right, and a third right
  // digit that the group's MB01 right lacks.
  ExpectRefusals({
      {"other group", kKindGroupLeader, Request("14", Wire(Ftp("OP77", "MB01", "a.txt", "1000"))),
       "E001", "该操作员无此权限!"},
      {"no mailbox", kKindGroupLeader, Request("14", Wire(Ftp("OP01", "MB02", "a.txt", "1000"))),
       "E001", "该操作员无此操作权限!"},
      {"rename not held", kKindGroupLeader,
       Request("14", Wire(Ftp("OP01", "MB01", "a.txt", "1010"))), "E001",
       "该操作员无此类文件的更名权限!"},
  });
  EXPECT_STREQ(Status(Request("14", Wire(Ftp("OP01", "MB01", "a.txt", "1000")))).head.RetCode,
               "0000");
  // MB09 is accepted through the any-mailbox group right because report1 matches report*.
  EXPECT_STREQ(Status(Request("14", Wire(Ftp("OP01", "MB09", "report1", "0100")))).head.RetCode,
               "0000");
  EXPECT_EQ(StoredCount(kUserFtpRightTableId), 2);
  // A 0000 right on a.txt is already covered by the 1000 the user holds, so E002.
  ExpectRefusals(
      {{"covered by one held", kKindGroupLeader,
        Request("14", Wire(Ftp("OP01", "MB01", "a.txt", "0000"))), "E002", "该权限已经存在!"}});

  // Modify: the new record within the group's rights; the old one found exactly.
  const std::string old = Wire(Ftp("OP01", "MB01", "a.txt", "1000"));
  // The first modify asks for a fourth digit the group lacks; the second names an old record
  // (0010) that does not exist.
  ExpectRefusals({
      {"modify beyond", kKindGroupLeader,
       Request("16", Wire(Ftp("OP01", "MB01", "a.txt", "1001")) + old), "E001",
       "该操作员无此类文件的删除权限!"},
      {"modify missing", kKindGroupLeader,
       Request("16", Wire(Ftp("OP01", "MB01", "a.txt", "0100")) +
                         Wire(Ftp("OP01", "MB01", "a.txt", "0010"))),
       "E007", "该权限不存在!"},
  });
  // The pair is new record, then old; the new path b.txt is not taken, only the new rights.
  EXPECT_STREQ(Status(Request("16", Wire(Ftp("OP01", "MB01", "b.txt", "0100")) + old)).head.RetCode,
               "0000");
  // report1 was added last, so index 1 is the a.txt right.
  const FtpRightRecord& changed =
      *tables().UserFtpRightList.GetAt(tables().UserFtpRightList.FindIndex(1));
  EXPECT_EQ(Trim(changed.PathPattern), "a.txt");  // the path stays
  EXPECT_STREQ(changed.Rights, "0100");

  // The 1000 right became 0100 above, so deleting 1000 finds nothing.
  ExpectRefusals(
      {{"delete missing", kKindGroupLeader,
        Request("15", Wire(Ftp("OP01", "MB01", "a.txt", "1000"))), "E007", "该权限不存在!"}});
  FailSaves(kUserFtpRightTableId);
  ExpectRefusals(
      {{"delete not stored", kKindGroupLeader,
        Request("15", Wire(Ftp("OP01", "MB01", "a.txt", "0100"))), "EEEE", "保存权限表失败!"}});
  // When saving fails the delete is undone and both rights remain.
  EXPECT_EQ(tables().UserFtpRightList.GetCount(), 2);
}

TEST_F(OperatorManagerTest, QryUsrFtpRightListsWhatTheSessionMayAskFor) {
  User("OP01", "LEAD01");
  User("OP02", "LEAD01");
  User("OP77", "LEAD77");
  Put(tables().UserFtpRightList, Ftp("OP77", "MB07", "*", "1111"));
  Put(tables().UserFtpRightList, Ftp("OP02", "MB02", "*", "0100"));
  Put(tables().UserFtpRightList, Ftp("OP01", "MB01", "*", "1100"));
  // An operator may ask only for itself; a leader may ask for "********" (its group's two users,
  // not OP77) but not for an unknown code; the gate administrator may ask for any single user but
  // not "********".
  const struct {
    int kind;
    const char* user;
    const char* asked;
    const char* code;
    size_t records;
  } cases[] = {
      {kKindOperator, "OP01", "OP01", "0000", 1},
      {kKindOperator, "OP01", "OP02", "E001", 0},
      {kKindOperator, "OP01", "********", "E001", 0},
      {kKindGroupLeader, "LEAD01", "********", "0000", 2},
      {kKindGroupLeader, "LEAD01", "OP09", "E002", 0},
      {kKindGateAdmin, "GATE0001", "********", "E002", 0},
      {kKindGateAdmin, "GATE0001", "OP77", "0000", 1},
  };
  for (const auto& c : cases) {
    // The group is LEAD01 for the operator and the session's own code otherwise.
    As(c.kind, c.user, c.kind == kKindOperator ? "LEAD01" : c.user);
    ASSERT_EQ(Handle(Request("13", Wire(Body(c.asked)))), 1);
    const ClientReply reply = Receive();
    EXPECT_STREQ(reply.head.RetCode, c.code) << c.user << " asks " << c.asked;
    // Each record is kFtpRightTableLen bytes, so the size counts the records.
    EXPECT_EQ(reply.data.size(), c.records * kFtpRightTableLen) << c.user << " asks " << c.asked;
    if (c.records > 0) {
      EXPECT_EQ(reply.msgtype, "F1");
    }
  }
}

TEST_F(OperatorManagerTest, InformationRepliesReadTheSettingsAndFiles) {
  gateway_.GateConfig.NetType = 3;
  ASSERT_EQ(Handle(Request("18")), 1);
  // Without a registry value the version reads "0.00.00", followed by a space and NetType.
  EXPECT_EQ(Receive().data, "0.00.00 3");
  registry_->CreateKey()->SetString("WGXT0001", "2.10.05");
  ASSERT_EQ(Handle(Request("18")), 1);
  EXPECT_EQ(Receive().data, "2.10.05 3");

  // Mailboxes of the leader; a missing name is NUL bytes.
  WriteFile(gateway_.szGatePath + platform::gate_files::kMailboxFile,
            "[MailBox]\nNumber=3\n1=MB01\n3=LONGMAILBOX\n");
  // Number=3 gives three 8-byte slots: "MB01" padded with NULs, the missing entry 2 as eight NULs,
  // and "LONGMAILBOX" cut to "LONGMAIL".
  ASSERT_EQ(Handle(Request("17")), 1);
  EXPECT_EQ(Receive().data, std::string("MB01\0\0\0\0", 8) + std::string(8, '\0') + "LONGMAIL");

  // The service catalogue: none without the file, else one 95-byte record per section.
  ASSERT_EQ(Handle(Request("02")), 1);
  ClientReply reply = Receive();
  EXPECT_STREQ(reply.head.RetCode, "0000");
  // Without the file the reply is "0000" with no records.
  EXPECT_TRUE(reply.data.empty());
  WriteFile(gateway_.szGatePath + kServiceCatalogFile,
            "[Services]\nNumber=2\n[Service_1]\nDomain=KESTRA\nName=QUERY\nType=01\n"
            "Description=" +
                Gbk("查询") + "\nFlag=1\n[Service_2]\nDomain=KESTRA\nName=TRADE\nType=**\n");
  ASSERT_EQ(Handle(Request("02")), 1);
  reply = Receive();
  ASSERT_EQ(reply.data.size(), 2 * kServiceCatalogRecordLen);
  // Each record holds domain and name padded to 16, type in 2, the description from byte 34 and
  // the flag at byte 94.
  EXPECT_EQ(reply.data.substr(0, 34), "KESTRA          QUERY           01");
  EXPECT_EQ(reply.data.substr(34, 4), Gbk("查询"));
  EXPECT_EQ(reply.data[94], '1');
  // The second record starts at byte 95; its type at 95+32 is "**".
  EXPECT_EQ(reply.data.substr(95 + 32, 2), "**");
}

// A certificate whose identification text (subject serialNumber) is `id`, valid until
// `not_after`, written as DER to `path`.
void WriteCertificate(const std::string& path, const char* id, time_t not_after) {
  // A 1024-bit RSA key signs the certificate itself, so issuer and subject are the same name.
  qelt::EvpPkeyPtr key(EVP_RSA_gen(1024));
  qelt::X509Ptr cert(X509_new());
  // The version value 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 5);
  // The certificate is valid from an hour back, so it is already in force.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("GATE0001"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(id), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // Given a null pointer, i2d_X509 allocates the buffer, which is released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  // A fatal assertion here only returns from this function; the caller goes on.
  ASSERT_GT(len, 0);
  WriteFile(path, std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
}

TEST_F(OperatorManagerTest, QryCertInfoDescribesTheGatewaysCertificateOrEndsTheSession) {
  As(kKindOperator, "OP01", "LEAD01");
  // No device named: the session ends after the refusal.
  EXPECT_EQ(Handle(Request("19")), 0);
  ClientReply reply = Receive();
  EXPECT_STREQ(reply.head.RetCode, "E008");
  EXPECT_EQ(reply.note, Gbk("取默认加密设备失败!"));

  // A device file with a default device but no certificate fails at a later step with another
  // note, and still ends the session.
  WriteFile(gateway_.szGatePath + platform::gate_files::kDeviceFile, "[Default]\ndevice=DEV01\n");
  EXPECT_EQ(Handle(Request("19")), 0);
  reply = Receive();
  EXPECT_STREQ(reply.head.RetCode, "E008");
  EXPECT_EQ(reply.note, Gbk("获取证书信息失败!"));

  struct tm end {};
  end.tm_year = 2030 - 1900;
  end.tm_mon = 5;
  end.tm_mday = 15;
  end.tm_hour = 12;
  // -1 lets mktime decide whether daylight saving applies to the given local time.
  end.tm_isdst = -1;
  // The certificate is read from ssl/<device>/signcert.der under the gate path.
  WriteCertificate(gateway_.szGatePath + "ssl/DEV01/signcert.der", "1234567890ABCDEF",
                   mktime(&end));
  registry_->CreateKey()->SetString("WGXT0001", "2.10.05");
  registry_->CreateKey()->SetString("ExtFtpRight", "1");
  gateway_.GateConfig.NetType = 2;
  EXPECT_EQ(Handle(Request("19")), 1);
  reply = Receive();
  EXPECT_STREQ(reply.head.RetCode, "0000");
  // The reply joins the registry version and NetType, two eight-digit dates, the device name
  // padded to twenty characters and two one-character fields.
  EXPECT_EQ(reply.data, "2.10.05 2" + std::string("20300615") + "20260504" + "DEV01" +
                            std::string(15, ' ') + "1" + "1");
}

}  // namespace
}  // namespace veld::testing
