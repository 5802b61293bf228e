/*
 * Tests HandleLocalMessage, SendLocalReply and CutNote on a console session whose socket is one
 * end of a UNIX socket pair. Each test writes a client frame into the session's input buffer, runs
 * the dispatcher, then reads and decrypts the reply from the other end. Requests carry fixed
 * transaction ids, so each reply can be checked to echo them. Sessions added to PtrThreadList
 * stand in for the gateway's session table, and the fixture destructor empties that list.
 */
#include "services/local_dispatch.h"
#include "wire/frame_view.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/text_encoding.h"
#include "services/client_frames.h"
#include "services/client_link.h"
#include "services/session_record.h"
#include "support/transport_fixture.h"
#include "wire/message_records.h"

namespace veld::testing {
namespace {

using platform::Utf8ToGbk;

// A plain client frame: prefix, MSGTYPE, request header, data.
std::string RequestFrame(const std::string& msgtype, const std::string& domain,
                         const std::string& name, const std::string& type,
                         const std::string& data = "", const char* data_size = nullptr) {
  // The zeroed head leaves unset fields NUL. Each snprintf is bounded by its field's size, so
  // too-long text is cut to fit.
  ReqHead head{};
  snprintf(head.TransId, sizeof head.TransId, "T000000000000042");
  snprintf(head.ClientTransId, sizeof head.ClientTransId, "C000000007");
  snprintf(head.ServiceDomain, sizeof head.ServiceDomain, "%s", domain.c_str());
  snprintf(head.ServiceName, sizeof head.ServiceName, "%s", name.c_str());
  snprintf(head.ServiceType, sizeof head.ServiceType, "%s", type.c_str());
  // data_size lets a test put any DataSize text in the header. Otherwise DataSize is the real
  // length in nine zero-padded digits; for example, "abc" gives "000000003".
  if (data_size != nullptr) {
    snprintf(head.DataSize, sizeof head.DataSize, "%s", data_size);
  } else {
    snprintf(head.DataSize, sizeof head.DataSize, "%09zu", data.size());
  }
  head.SigFlag = '0';
  return ClientFrame(msgtype, head, data);
}

std::string Service(const std::string& name, const std::string& type, const std::string& data = "",
                    const char* data_size = nullptr) {
  // The domain is space-padded to 16 characters, the width of the ServiceDomain field.
  return RequestFrame("E6", "GATE_MANAGER    ", name, type, data, data_size);
}

// An ONLINE request whose domain field is "GATE_MANAGER" ended by NULs, not spaces.
std::string ShortDomain() {
  std::string frame = Service("ONLINE", "01");
  // The domain starts 26 bytes after the 2-byte MSGTYPE: 16 bytes of TransId plus 10 of
  // ClientTransId.
  memcpy(frame.data() + kTxbLen + 2 + 26, "GATE_MANAGER\0\0\0\0", 16);
  return frame;
}

using Reply = ClientReply;

class LocalDispatchTest : public TransportTest {
 protected:
  LocalDispatchTest() {
    int fds[2];
    // fds[0] becomes the gateway's socket and fds[1] the test's client end.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    session_ = NewSession(kKindGateAdmin, "B001", "");
    session_->client_socket = fds[0];
    session_->DesInBuf = NewBuffer();
    session_->DesOutBuf = NewBuffer();
    // Replies are encrypted with this fixed 16-byte key, which Receive also uses to decrypt them.
    memcpy(session_->session_key, "0123456789abcdef", 16);
  }
  ~LocalDispatchTest() override {
    // Empties the list so it keeps no entries for sessions the tests add.
    gateway_.PtrThreadList.RemoveAll(0);
    close(session_->client_socket);
    close(client_);
  }

  std::unique_ptr<SessionRecord> NewSession(int kind, const char* user, const char* id) {
    auto s = std::make_unique<SessionRecord>();
    s->kind = kind;
    snprintf(s->user_code, sizeof s->user_code, "%s", user);
    snprintf(s->session_id, sizeof s->session_id, "%s", id);
    snprintf(s->connect_time, sizeof s->connect_time, "20260504093000");
    snprintf(s->request_time, sizeof s->request_time, "20260504095959");
    snprintf(s->peer_address, sizeof s->peer_address, "10.1.2.3");
    snprintf(s->peer_port, sizeof s->peer_port, "4711");
    s->ssl_status = kSslLinked;
    return s;
  }

  // Returns the dispatcher's result: the tests expect 1 while the session goes on and 0 after a
  // logout.
  int Handle(const std::string& frame) {
    Fill(*session_->DesInBuf, frame);
    return HandleLocalMessage(gateway_, *session_, FrameView::ReadClient(*session_->DesInBuf));
  }

  // Reads and decrypts one reply frame from the client end.
  Reply Receive() { return ReadReply(client_, session_->session_key, *NewBuffer()); }
  bool NothingSent() { return testing::NothingSent(client_); }

  std::unique_ptr<SessionRecord> session_;
  int client_ = -1;
};

// The Note field holds 52 bytes. Notes up to 52 bytes stay as they are; longer ones keep at most
// 48 bytes plus "...", without splitting a two-byte GBK character. With 47 'a's, the character
// would end at byte 49, so it is dropped; with 46 'a's, it ends at 48 and is kept.
TEST(CutNoteTest, LongNotesKeepWholeCharactersBeforeTheEllipsis) {
  const std::string gbk_char = Utf8ToGbk("权");  // two bytes
  ASSERT_EQ(gbk_char.size(), 2u);
  const struct {
    std::string note;
    std::string expected;
  } cases[] = {
      {std::string(52, 'a'), std::string(52, 'a')},
      {std::string(53, 'a'), std::string(48, 'a') + "..."},
      {std::string(47, 'a') + gbk_char + "tail", std::string(47, 'a') + "..."},
      {std::string(46, 'a') + gbk_char + "tail-tail", std::string(46, 'a') + gbk_char + "..."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutNote(c.note), c.expected) << c.note;
  }
  // A text of Chinese characters only is cut after 24 of them.
  std::string chinese;
  for (int i = 0; i < 30; ++i) chinese += gbk_char;
  // Thirty two-byte characters make 60 bytes; 24 of them fill the 48 bytes kept before "...".
  EXPECT_EQ(CutNote(chinese), chinese.substr(0, 48) + "...");
}

// Every refusal returns 1, so the session stays open. It is answered with an E7 reply that carries
// the code, has no data and echoes both transaction ids.
TEST_F(LocalDispatchTest, RefusalsCarryTheirCodeAndKeepTheSession) {
  const struct {
    int kind;
    std::string frame;
    const char* code;
    const char* note;
  } cases[] = {
      {kKindGateAdmin, ShortDomain(), "EA01", "无效的服务域名!"},
      {kKindGateAdmin, RequestFrame("E6", "gate_manager    ", "ONLINE", "01"), "EA01",
       "无效的服务域名!"},
      {kKindOperator, Service("GROUP_MANAGER", "01"), "E001", "只有组长才有此权限!"},
      {kKindGroupLeader, Service("ONLINE", "01"), "E001", "只有网关管理员才有此权限!"},
      {kKindOperator, Service("PIN_SERVICE", "01"), "E001", "只有网关管理员才有此权限!"},
      {kKindGateAdmin, Service("ONLINE", "03"), "EE01", "无效的服务类型!"},
      {kKindGateAdmin, Service("online", "01"), "EA02", "无效的业务名!"},
      // Services this gateway does not offer yet.
      {kKindOperator, Service("OPERATOR_MANAGER", "01"), "EA01", "无效的业务类型!"},
      // DataSize: nine digits, and no more data than the frame holds.
      {kKindGateAdmin, Service("ONLINE", "01", "", "00000000x"), "E111", "无效的DataSize!"},
      {kKindGateAdmin, Service("ONLINE", "01", "", "      0"), "E111", "无效的DataSize!"},
      {kKindGateAdmin, Service("ONLINE", "01", "abc", "000000004"), "E111", "无效的DataSize!"},
      {kKindGateAdmin, RequestFrame("E5", "GATE_MANAGER    ", "ONLINE", "01"), "EEO1",
       "无效的消息类型!"},
  };
  // Cases run in turn on the same session, changing only its kind.
  for (const auto& c : cases) {
    session_->kind = c.kind;
    EXPECT_EQ(Handle(c.frame), 1) << c.code;
    const Reply reply = Receive();
    EXPECT_EQ(reply.msgtype, "E7");
    EXPECT_STREQ(reply.head.RetCode, c.code) << c.note;
    EXPECT_EQ(std::string(reply.head.Note),
              Utf8ToGbk(c.note) + std::string(52 - Utf8ToGbk(c.note).size(), ' '));
    EXPECT_STREQ(reply.head.TransId, "T000000000000042");
    EXPECT_STREQ(reply.head.ClientTransId, "C000000007");
    EXPECT_STREQ(reply.head.DataSize, "000000000");
    EXPECT_EQ(reply.head.SigFlag, '0');
    EXPECT_TRUE(reply.data.empty());
  }
}

// A note longer than 52 bytes arrives cut by CutNote and padded to 52. Its first 34 bytes stay as
// they were.
TEST_F(LocalDispatchTest, SendLocalReplyCutsALongNote) {
  ReqHead request{};
  const std::string note = Utf8ToGbk("从网上营业厅权限列表中读取数据失败[Total:12345-cur678]!");
  ASSERT_GT(note.size(), 52u);
  EXPECT_EQ(SendLocalReply(gateway_, *session_, "E7", request, "E001", note.c_str()), 1);
  const Reply reply = Receive();
  EXPECT_EQ(std::string(reply.head.Note),
            CutNote(note) + std::string(52 - CutNote(note).size(), ' '));
  EXPECT_EQ(std::string(reply.head.Note).substr(0, 34), note.substr(0, 34));
}

// E2 is answered with E3 and EA with EB. Both return 0, ending the session, and the reply header
// is all spaces.
TEST_F(LocalDispatchTest, LogoutIsAnsweredWithAnEmptyHeaderAndEndsTheSession) {
  const struct {
    const char* in;
    const char* out;
    const char* log;
  } cases[] = {{"E2", "E3", "Operator logout!"}, {"EA", "EB", "Server logout!"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Handle(RequestFrame(c.in, "GATE_MANAGER    ", "ONLINE", "01")), 0);
    const Reply reply = Receive();
    EXPECT_EQ(reply.msgtype, c.out);
    EXPECT_STREQ(reply.head.TransId, "                ");
    EXPECT_STREQ(reply.head.ClientTransId, "          ");
    EXPECT_STREQ(reply.head.ServiceDomain, "                ");
    EXPECT_STREQ(reply.head.RetCode, "    ");
    EXPECT_EQ(std::string(reply.head.Note), std::string(52, ' '));
    EXPECT_TRUE(Logged(c.log));
  }
}

// A frame cut to kTxbLen + 60 bytes, or one holding only kTxbLen bytes, is dropped: nothing is
// sent and "too short" is logged for the first.
TEST_F(LocalDispatchTest, ShortFrameIsDroppedWithoutReadingPastIt) {
  const std::string frame = Service("ONLINE", "01").substr(0, kTxbLen + 60);
  EXPECT_EQ(Handle(frame), 1);
  EXPECT_TRUE(NothingSent());
  EXPECT_TRUE(Logged("too short"));
  EXPECT_EQ(Handle(std::string(kTxbLen, ' ')), 1);
  EXPECT_TRUE(NothingSent());
}

// Each session takes a 70-byte line: user 8, connect time 14, request time 14, address 20, port 5
// and session id 9. The console's connect time is the 8-byte GBK text plus 6 spaces.
TEST_F(LocalDispatchTest, OnlineListHoldsEverySessionInTableOrder) {
  // Only the console session: its own line, before its server logon.
  snprintf(session_->connect_time, sizeof session_->connect_time, "%s", GBK("尚未登陆"));
  ASSERT_GE(gateway_.PtrThreadList.AddHead(session_.get()), 0);
  EXPECT_EQ(Handle(Service("ONLINE", "01")), 1);
  Reply reply = Receive();
  EXPECT_EQ(reply.msgtype, "E7");
  EXPECT_STREQ(reply.head.RetCode, "0000");
  // A single 70-byte line gives a DataSize of "000000070".
  EXPECT_STREQ(reply.head.DataSize, "000000070");
  const std::string console = "B001    " + Utf8ToGbk("尚未登陆") + "      " + "20260504095959" +
                              "10.1.2.3            " + "4711 " + "         ";
  ASSERT_EQ(console.size(), 70u);
  EXPECT_EQ(reply.data, console);

  // AddHead puts the new session first, so its line comes before the console's. DataSize becomes 2
  // × 70 = 140.
  auto other = NewSession(kKindOperator, "OP01", "S0000123");
  ASSERT_GE(gateway_.PtrThreadList.AddHead(other.get()), 0);
  EXPECT_EQ(Handle(Service("ONLINE", "01")), 1);
  reply = Receive();
  EXPECT_STREQ(reply.head.DataSize, "000000140");
  ASSERT_EQ(reply.data.size(), 140u);
  EXPECT_EQ(reply.data.substr(0, 70), std::string("OP01    ") + "20260504093000" +
                                          "20260504095959" + "10.1.2.3            " + "4711 " +
                                          "S0000123 ");
  EXPECT_EQ(reply.data.substr(70), console);
}

// An empty table still gives success, with no data.
TEST_F(LocalDispatchTest, EmptyTableGivesAHeaderOnlyList) {
  EXPECT_EQ(Handle(Service("ONLINE", "01")), 1);
  const Reply reply = Receive();
  EXPECT_STREQ(reply.head.RetCode, "0000");
  EXPECT_STREQ(reply.head.DataSize, "000000000");
  EXPECT_TRUE(reply.data.empty());
}

// ONLINE type 02 carries an 8-byte session id. The session with that id has its ssl_status set to
// kSslWait, and the others keep kSslLinked.
TEST_F(LocalDispatchTest, EndOnlineTellsTheSessionWithThatIdToEnd) {
  auto first = NewSession(kKindOperator, "OP01", "S0000001");
  auto second = NewSession(kKindOperator, "OP02", "S0000002");
  ASSERT_GE(gateway_.PtrThreadList.AddHead(second.get()), 0);
  ASSERT_GE(gateway_.PtrThreadList.AddHead(first.get()), 0);
  ASSERT_GE(gateway_.PtrThreadList.AddHead(session_.get()), 0);

  const struct {
    std::string data;
    const char* code;
  } refused[] = {
      {std::string("S000000\0", 8), "EF00"},  // 7 characters and a NUL
      {"S0000009", "EF00"},
      {"S00", "E111"},  // the frame does not hold the 8 bytes
  };
  // Ids that match no session get EF00. Data shorter than the 8 bytes the id needs gets E111
  // before any search.
  for (const auto& c : refused) {
    EXPECT_EQ(Handle(Service("ONLINE", "02", c.data)), 1);
    EXPECT_STREQ(Receive().head.RetCode, c.code);
  }
  // The refused requests leave every session's status as it was.
  EXPECT_EQ(first->ssl_status.load(), kSslLinked);
  EXPECT_EQ(second->ssl_status.load(), kSslLinked);

  EXPECT_EQ(Handle(Service("ONLINE", "02", "S0000002")), 1);
  const Reply reply = Receive();
  EXPECT_STREQ(reply.head.RetCode, "0000");
  EXPECT_EQ(std::string(reply.head.Note), std::string(52, ' '));
  EXPECT_EQ(second->ssl_status.load(), kSslWait);
  EXPECT_EQ(first->ssl_status.load(), kSslLinked);
  EXPECT_EQ(session_->ssl_status.load(), kSslLinked);
}

// With no sessions in the table, any id is answered EF00.
TEST_F(LocalDispatchTest, EmptyTableRefusesEveryId) {
  EXPECT_EQ(Handle(Service("ONLINE", "02", "S0000001")), 1);
  EXPECT_STREQ(Receive().head.RetCode, "EF00");
}

}  // namespace
}  // namespace veld::testing
