// The business-hall requests on a session's server link, against a scripted central
// server: traffic that arrives while an answer is awaited still reaches the client, each
// way an exchange fails is reported with its own text and changes nothing, a session
// without a server link is refused at once, and the rights query merges the server's
// rights with the local ones.
#include "services/hall_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/operator_fixture.h"

namespace veld::testing {
namespace {

class HallRequestsTest : public OperatorTest {
 protected:
  HallRequestsTest() {
    User("OP01", "LEAD01", 'a', "Operator One");
    UserRight("OP01", "KESTRA", "QUERY", "01", 'S', "001");
  }
  // `user` of `kind` asks for the business-hall rights of `asked` and is refused.
  void ExpectRefusal(int kind, const char* user, const char* asked, const char* code,
                     const char* note) {
    As(kind, user, "LEAD01");
    const ClientReply reply = Status(Request("11", Wire(Body(asked))));
    EXPECT_STREQ(reply.head.RetCode, code) << user << " asks " << asked;
    EXPECT_EQ(reply.note, Gbk(note)) << user << " asks " << asked;
  }
};

TEST_F(HallRequestsTest, FramesThatAreNotTheAnswerReachTheClientInOrder) {
  const std::string early = ServerFrame("41", AnswerHead("7777777777777777", "0000", 5), "early");
  const std::string late = ServerFrame("41", AnswerHead("8888888888888888", "0000", 4), "late");
  const std::string notice = ServerFrame("99", "notice");
  Link(
      [&](const YYTManageBody&) {
        HallAnswer a = Done(YYTManageBody{});
        a.before = {late, notice};
        return a;
      },
      [&](CentralPeer& peer) { peer.set_before_trans({early}); });
  ASSERT_EQ(Handle(Request("04", Wire(Body("OP01")))), 1);

  ClientReply reply = Receive();
  EXPECT_EQ(reply.msgtype, "41");
  EXPECT_STREQ(reply.head.TransId, "7777777777777777");
  EXPECT_EQ(reply.data, "early");
  reply = Receive();
  EXPECT_EQ(reply.msgtype, "41");
  EXPECT_EQ(reply.data, "late");
  reply = Receive();
  EXPECT_EQ(reply.msgtype, "99");
  reply = Receive();
  EXPECT_EQ(reply.msgtype, "E7");
  EXPECT_STREQ(reply.head.RetCode, "0000");
  EXPECT_TRUE(UserCodes().empty());
  EXPECT_EQ(s_.ssl_status.load(), kSslLinked);

  // The request itself: a fresh transaction id for KESTRA / VELD_MANAGER / 08, then the
  // 480-byte "40" frame under that id.
  Unlink();
  const auto& got = peer_->received();
  ASSERT_EQ(got.size(), 2u);
  TransQuery query{};
  DecodeRecord(got[0].data() + 2, kTransQueryLen, kTransQueryIn, &query);
  EXPECT_STREQ(query.SessionId, "S0000001");
  EXPECT_EQ(Trim(query.ServiceDomain) + "/" + Trim(query.ServiceName) + "/" + query.ServiceType,
            "KESTRA/VELD_MANAGER/08");
  EXPECT_EQ(got[1].size(), 471u);
  ReqHead head{};
  DecodeRecord(got[1].data() + 2, kReqHeadLen, kReqHeadIn, &head);
  EXPECT_STREQ(head.TransId, "0000000000000001");
  EXPECT_STREQ(head.ClientTransId, "1000000001");
  EXPECT_STREQ(head.UserId, "GATE0001");
  EXPECT_STREQ(head.OperatorId, "LEAD01  ");
  EXPECT_STREQ(head.DataSize, "000000343");
}

TEST_F(HallRequestsTest, EachFailureHasItsOwnTextAndDeletesNothing) {
  const struct {
    const char* what;
    std::string trans_retcode;
    HallAnswer answer;
    std::string note;
    size_t frames;  // the frames the server received
  } cases[] = {
      {"no transaction id", "E999", HallAnswer{},
       "DelYYTUsr:" + Gbk("申请TransId失败") + "[E999-no id]!", 1},
      {"refused", "0000", HallAnswer{"0012", "busy", "", {}},
       "DelYYTUsr" + Gbk("失败") + "[0012-busy]!", 2},
      {"no item", "0000", HallAnswer{}, "DelYYTUsr" + Gbk("-从缓存中读取数据失败!"), 2},
      {"not done", "0000", HallAnswer{"0000", "", Items({HallItem("12", "locked")}), {}},
       "DelYYTUsr[0012-locked]!", 2},
  };
  for (const auto& c : cases) {
    Link([&c](const YYTManageBody&) { return c.answer; },
         [&c](CentralPeer& peer) { peer.set_trans_retcode(c.trans_retcode); });
    const ClientReply reply = Status(Request("04", Wire(Body("OP01"))));
    Unlink();
    EXPECT_STREQ(reply.head.RetCode, "E001") << c.what;
    EXPECT_EQ(reply.note, c.note) << c.what;
    EXPECT_EQ(peer_->received().size(), c.frames) << c.what;
    EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP01"})) << c.what;
    EXPECT_EQ(s_.ssl_status.load(), kSslLinked) << c.what;
  }

  // A link that fails in the middle leaves the session to end once the client has its reply.
  Link([](const YYTManageBody&) {
    HallAnswer a;
    a.hang_up = true;
    return a;
  });
  const ClientReply reply = Status(Request("04", Wire(Body("OP01"))));
  EXPECT_EQ(reply.note, Gbk("从服务器接收删除网上营业厅用户应答失败！"));
  EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP01"}));
  EXPECT_EQ(s_.ssl_status.load(), kSslWait);
}

TEST_F(HallRequestsTest, WithoutAServerLinkChangesAreRefusedAndTheQueryIsLocal) {
  const ClientReply reply = Status(Request("04", Wire(Body("OP01"))));
  EXPECT_STREQ(reply.head.RetCode, "E001");
  EXPECT_EQ(reply.note, Gbk("与中心服务器的连接尚未建立!"));
  EXPECT_EQ(UserCodes(), (std::vector<std::string>{"OP01"}));

  // The console's administrator still gets the local rights; the failure is logged.
  As(kKindGateAdmin, "GATE0001", "");
  ASSERT_EQ(Handle(Request("11", Wire(Body("OP01")))), 1);
  const ClientReply rights = Receive();
  EXPECT_EQ(rights.msgtype, "F1");
  EXPECT_EQ(rights.data.size(), kUserRightTableLen);
  EXPECT_TRUE(Logged("QueryWsyytQxFromSvr Fail:与中心服务器的连接尚未建立!"));
}

TEST_F(HallRequestsTest, RightsQueryListsTheServersRightsThenTheLocalOnes) {
  ExpectRefusal(kKindOperator, "OP02", "OP01", "E001", "该操作员无此权限!");
  ExpectRefusal(kKindGateAdmin, "GATE0001", "OP09", "E002", "该用户不存在!");

  As(kKindOperator, "OP01", "LEAD01");
  Link([](const YYTManageBody&) {
    return HallAnswer{"0000",
                      "",
                      Items({HallItem("0000", "", "KESTRA", "TRADE", "02", '2'),
                             HallItem("0003", "", "KESTRA", "HALL", "**", '1')}),
                      {}};
  });
  ASSERT_EQ(Handle(Request("11", Wire(Body("OP01")))), 1);
  const ClientReply reply = Receive();
  Unlink();
  EXPECT_EQ(reply.msgtype, "F1");
  EXPECT_STREQ(reply.head.TransId, "T000000000000042");
  EXPECT_STREQ(reply.head.DataSize, "000000162");
  ASSERT_EQ(reply.data.size(), 3 * kUserRightTableLen);
  EXPECT_EQ(reply.data.substr(0, 54), std::string(8, ' ') + "OP01    " + "KESTRA          " +
                                          "TRADE           " + "02" + "0  " + "2");
  EXPECT_EQ(reply.data.substr(54 + 48, 6), "**0  1");
  EXPECT_EQ(reply.data.substr(108, 54),
            Wire(RightRecord("LEAD01", "OP01", "KESTRA", "QUERY", "01", "001", 'S'),
                 kUserRightRecordOut, kUserRightTableLen));
  ASSERT_EQ(peer_->Bodies().size(), 1u);
  EXPECT_EQ(peer_->Bodies()[0].Field7, '0');
  EXPECT_STREQ(peer_->Bodies()[0].OperatorCode, "OP01    ");
  EXPECT_EQ(Trim(peer_->Bodies()[0].OperatorName), "Operator One");

  // Items that are not whole are left out, with the reason in the log.
  Link([](const YYTManageBody&) { return HallAnswer{"0000", "", std::string(100, ' '), {}}; });
  ASSERT_EQ(Handle(Request("11", Wire(Body("OP01")))), 1);
  EXPECT_EQ(Receive().data.size(), kUserRightTableLen);
  Unlink();
  EXPECT_TRUE(
      Logged("Oper:OP01    ,QueryWsyytQxFromSvr Fail:QryYYTRight失败-数据大小有误[100-96]!"));
}

}  // namespace
}  // namespace veld::testing
