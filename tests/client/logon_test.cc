// Frame-level tests of the logon: the plain logon frame, the password proof and the
// session key as the openssl command line computes them, the first encrypted frames in
// both directions, and every way a logon can fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gateway.h"
#include "platform/text_encoding.h"
#include "veldclient/client_session.h"

namespace veld::client {
namespace {

using testing::FakeConn;
using testing::FakeGateway;
using testing::Hex;
using testing::Pad;

TEST(ClientLogon, LogonFrameProofKeyAndFirstFramesMatchOpenssl) {
  veld::testing::TempRoot root;
  FakeGateway gateway([&](FakeConn& conn) {
    // ReadLogon sends the challenge, reads the 145-byte logon frame, and computes with the openssl
    // command line the proof and the key for this user and password.
    const testing::LogonSeen seen = testing::ReadLogon(conn, root.path(), "op01", "secret");
    ASSERT_EQ(seen.frame.size(), 145u);
    // Prefix: PkgSize 128, ZipFlag '0', OrgSize 128, eight spaces; then the body.
    EXPECT_EQ(Hex(seen.frame.substr(0, 17)), "000000803000000080" + Hex(std::string(8, ' ')));
    // Body layout: MSGTYPE at 17, the user padded to 8 bytes at 19, the 32-character proof at 27,
    // 15 bytes at 59, and spaces up to 145; 17 + 2 + 8 + 32 + 15 + 71 = 145.
    EXPECT_EQ(seen.frame.substr(17, 2), "E0");
    EXPECT_EQ(seen.frame.substr(19, 8), "op01    ");
    EXPECT_EQ(seen.frame.substr(27, 32), seen.proof);
    EXPECT_EQ(seen.frame.substr(59, 15), "VELD00011.00.00");
    EXPECT_EQ(seen.frame.substr(74), std::string(71, ' '));
    // The success reply goes out under the session key that openssl derived, so Logon succeeds
    // only if the client derived the same key.
    ASSERT_TRUE(conn.SendPlain(seen.key,
                               testing::LogonReplyPayload("E1", 'S', '\0', "SID00042", "welcome")));

    // The request arrives as openssl would have encrypted its plain bytes.
    const std::string frame = conn.ReadFrame();
    ASSERT_GE(frame.size(), 17u);
    EXPECT_EQ(testing::Be32(frame, 5), 133u);  // OrgSize: 128 + 5 data bytes
    EXPECT_EQ(testing::Be32(frame, 0), 136u);  // PkgSize: padded to 8
    // The 16 key bytes as hex, the form the openssl command line takes.
    const std::string key_hex = Hex(std::string(reinterpret_cast<const char*>(seen.key), 16));
    const std::string plain = testing::ReqPlainFromOpenssl(root.path(), key_hex, frame.substr(17));
    ASSERT_EQ(plain.size(), 133u);
    // Encrypting the recovered plain bytes again must give exactly the client's cipher bytes, so
    // the padding and the zero IV match as well as the key.
    EXPECT_EQ(testing::OpensslEncrypt(root.path(), key_hex, plain), frame.substr(17));
    // Request head offsets: MSGTYPE "40", the domain at 2 + 26, the type at 2 + 58, the user at 2
    // + 60, and DataSize as 9 digits at 2 + 76; the data follows the 128-byte head.
    EXPECT_EQ(plain.substr(0, 2), "40");
    EXPECT_EQ(plain.substr(2 + 26, 16), Pad("KESTRA", 16));
    EXPECT_EQ(plain.substr(2 + 58, 2), "01");
    EXPECT_EQ(plain.substr(2 + 60, 8), "op01    ");
    EXPECT_EQ(plain.substr(2 + 76, 9), "000000005");
    EXPECT_EQ(plain.substr(128), "hello");

    // The reply goes out encrypted by openssl.
    const std::string reply = testing::ReplyHead("41", "0000", "", 5) + "world";
    const std::string cipher = testing::OpensslEncrypt(root.path(), key_hex, reply);
    // PkgSize is the cipher length and OrgSize is 133, which is 128 head bytes plus 5 data bytes.
    conn.Send(testing::Prefix(static_cast<uint32_t>(cipher.size()), '0', 133) + cipher);

    // Logout sends "E2"; the "E3" answer lets session.Logout() return true.
    EXPECT_EQ(conn.ReadPlain(seen.key).substr(0, 2), "E2");
    conn.SendPlain(seen.key, testing::ReplyHead("E3", "    ", "  ", 0));
  });

  ClientSession session;
  ClientError error;
  ASSERT_TRUE(session.Connect("127.0.0.1", gateway.port(), 10000, &error)) << error.text;
  Credentials credentials;
  credentials.user = "op01";
  credentials.password = "secret";
  LogonReply reply;
  ASSERT_TRUE(session.Logon(credentials, &reply, &error)) << error.text;
  EXPECT_EQ(reply.session_id, "SID00042");
  // The kind byte '\0' from the reply payload reads as 0.
  EXPECT_EQ(reply.kind, 0);
  // On success LogonReplyPayload puts "BRANCH01" in the sixth field, which the client returns as
  // gate_user.
  EXPECT_EQ(reply.gate_user, "BRANCH01");

  RequestFields fields;
  fields.domain = "KESTRA";
  fields.name = "QUERY";
  fields.type = "01";
  fields.user_id = "op01";
  MemorySource data("hello");
  ASSERT_TRUE(session.Send(BuildRequestHead(fields, 5), &data, 5, &error)) << error.text;
  ReceivedMessage message;
  AnsHead head{};
  std::string got;
  MemorySink sink(&got);
  ASSERT_TRUE(session.ReceiveReply(&message, &head, &sink, &error)) << error.text;
  EXPECT_EQ(message.msgtype, "41");
  EXPECT_EQ(std::string(head.RetCode, 4), "0000");
  EXPECT_EQ(got, "world");
  EXPECT_TRUE(session.Logout(&error)) << error.text;
}

TEST(ClientLogon, ServiceLogonCarriesDomainNameAndProductByPosition) {
  veld::testing::TempRoot root;
  FakeGateway gateway([&](FakeConn& conn) {
    const testing::LogonSeen seen = testing::ReadLogon(conn, root.path(), "SVC1", "longpassword");
    // A service logon uses MSGTYPE "E8", and its reply is "E9".
    EXPECT_EQ(seen.frame.substr(17, 2), "E8");
    EXPECT_EQ(seen.frame.substr(27, 32), seen.proof);
    // After the proof come the domain and the service name, each padded to 16, then the 8-byte
    // product and the 7-byte version: 47 bytes in all.
    EXPECT_EQ(seen.frame.substr(59, 47),
              Pad("KESTRA", 16) + Pad("PRICE_FEED", 16) + "PROD0002" + "2.00.01");
    conn.SendPlain(seen.key, testing::LogonReplyPayload("E9", 'S', '\3', "SID00007", ""));
  });
  ClientSession session;
  ClientError error;
  ASSERT_TRUE(session.Connect("127.0.0.1", gateway.port(), 10000, &error)) << error.text;
  Credentials c;
  c.user = "SVC1";
  c.password = "longpassword";  // longer than 8: digested unpadded
  c.service = true;
  c.service_domain = "KESTRA";
  c.service_name = "PRICE_FEED";
  c.product = "PROD0002";
  c.version = "2.00.01";
  LogonReply reply;
  ASSERT_TRUE(session.Logon(c, &reply, &error)) << error.text;
  EXPECT_EQ(reply.msgtype, "E9");
  EXPECT_EQ(reply.kind, 3);
}

// One way a logon can fail: what the fake does after the client connects, the status expected, and
// text the error must contain.
struct FailureCase {
  const char* name;
  std::function<void(FakeConn&, const std::string& dir)> script;
  ClientStatus status;
  const char* text;  // part of the error text
};

TEST(ClientLogon, FailuresAreReportedWithTheirCause) {
  const std::vector<FailureCase> cases = {
      {"wrong password: the gateway closes without a word",
       [](FakeConn& conn, const std::string& dir) {
         // The fake computes the proof for "other" while the client sends "secret", then returns
         // without replying, so the connection closes after the logon frame; the client must
         // report this as a refusal.
         testing::ReadLogon(conn, dir, "op01", "other");
       },
       ClientStatus::kRefused, "logon refused"},
      {"the gateway cannot reach the server",
       [](FakeConn& conn, const std::string& dir) {
         // Result 'F' with a GBK message must come out as a refusal by the gateway with the text
         // converted to UTF-8.
         const auto seen = testing::ReadLogon(conn, dir, "op01", "secret");
         conn.SendPlain(seen.key, testing::LogonReplyPayload(
                                      "E1", 'F', ' ', "", platform::Utf8ToGbk("连接服务器失败")));
       },
       ClientStatus::kRefused, "logon refused by the gateway: 连接服务器失败"},
      {"the server refuses",
       [](FakeConn& conn, const std::string& dir) {
         const auto seen = testing::ReadLogon(conn, dir, "op01", "secret");
         // Result 'N' is a refusal by the central server, and the error names the result
         // character.
         conn.SendPlain(seen.key, testing::LogonReplyPayload("E1", 'N', '0', "", "locked"));
       },
       ClientStatus::kRefused, "central server (result 'N'): locked"},
      {"closed before the challenge", [](FakeConn&, const std::string&) {}, ClientStatus::kLost,
       "challenge"},
      {"a reply under another key",
       [](FakeConn& conn, const std::string& dir) {
         // The reply is encrypted under a key other than the session key, so the client cannot
         // decrypt it.
         testing::ReadLogon(conn, dir, "op01", "secret");
         const uint8_t wrong[16] = {1, 2, 3};
         conn.SendPlain(wrong, testing::LogonReplyPayload("E1", 'S', '\0', "S1", ""));
         // Holds the connection open until the client closes, so the client's error is the failed
         // decryption and not a lost connection.
         conn.Read(1);
       },
       ClientStatus::kProtocol, "could not be decrypted"},
      {"a prefix whose lengths disagree",
       [](FakeConn& conn, const std::string& dir) {
         testing::ReadLogon(conn, dir, "op01", "secret");
         // 130 is not the cipher length of 128 plain bytes, which would be 136, so the prefix
         // contradicts itself.
         conn.Send(testing::Prefix(130, '0', 128));
         conn.Read(1);
       },
       ClientStatus::kProtocol, "does not match"},
      {"silence after the logon frame",
       [](FakeConn& conn, const std::string& dir) {
         // Sends nothing and blocks until the client closes, so only the client's timeout ends the
         // logon.
         testing::ReadLogon(conn, dir, "op01", "secret");
         conn.Read(1);
       },
       ClientStatus::kTimeout, "timed out"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    veld::testing::TempRoot root;
    // Each case gets its own scratch directory and gateway.
    FakeGateway gateway([&](FakeConn& conn) { c.script(conn, root.path()); });
    ClientSession session;
    ClientError error;
    // A timeout of 1500 keeps the silent case short.
    ASSERT_TRUE(session.Connect("127.0.0.1", gateway.port(), 1500, &error)) << error.text;
    Credentials credentials;
    credentials.user = "op01";
    credentials.password = "secret";
    // Logon accepts a null reply pointer.
    EXPECT_FALSE(session.Logon(credentials, nullptr, &error));
    EXPECT_EQ(error.status, c.status) << error.text;
    EXPECT_NE(error.text.find(c.text), std::string::npos) << error.text;
  }
}

TEST(ClientLogon, ConnectFailureIsItsOwnStatus) {
  // Connects to a port that FreePort supplied, with no gateway listening on it.
  const uint16_t port = veld::testing::FreePort();
  ClientSession session;
  ClientError error;
  EXPECT_FALSE(session.Connect("127.0.0.1", port, 2000, &error));
  EXPECT_EQ(error.status, ClientStatus::kConnectFailed);
  EXPECT_NE(error.text.find("cannot connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

}  // namespace
}  // namespace veld::client
