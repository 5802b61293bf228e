// The business-hall token checked with the openssl command line, veld http end to end, and
// the fixed-width heads and lists the client builds and reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>

#include "fake_gateway.h"
#include "support/child_process.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/message.h"

namespace veld::client {
namespace {

using testing::FakeConn;
using testing::FakeGateway;
using testing::Pad;

// The token is the 8-byte user and 8-byte session id followed by a digest; here the digest is
// recomputed with the openssl command line over the address padded to 24, the port padded to 6 and
// the 16 raw key bytes, so any change of width or order fails this test.
TEST(HttpToken, DigestBindsAddressPortAndSessionKey) {
  veld::testing::TempRoot root;
  const SessionKey key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xff, 0xfe, 0x20, 0x00, 0x41, 0x42};
  // The key holds 0x00 bytes, so the string is built with an explicit length of 16; building it
  // from a C string would stop at the first zero.
  const std::string key_bytes(reinterpret_cast<const char*>(key), 16);
  const std::string token = MakeHttpToken("OP01    ", "SID00042", "127.0.0.1", "40001", key);
  ASSERT_EQ(token.size(), kHttpTokenLen);
  // "OP01    " already fills its 8 characters, so the session id follows it directly in the first
  // 16.
  EXPECT_EQ(token.substr(0, 16), "OP01    SID00042");
  EXPECT_EQ(token.substr(16), testing::OpensslHashHex(
                                  root.path(), Pad("127.0.0.1", 24) + Pad("40001", 6) + key_bytes));
  // Only the port differs between the two calls (the user given unpadded does not matter to the
  // digest part), so an unequal digest shows the port is bound into it.
  EXPECT_NE(MakeHttpToken("OP01", "SID00042", "127.0.0.1", "40002", key).substr(16),
            token.substr(16));
}

// Two scripted servers: the gateway logs the client in and hands out the session key, and the
// relay checks the token against the peer it sees, then echoes the request behind an HTTP status
// line.
TEST(HttpToken, VeldHttpOpensTheRelayAndPipesBothWays) {
  veld::testing::TempRoot root;
  // The two servers' handlers run apart from the test thread; the gateway copies the key before
  // setting this flag, and the relay tests the flag before trusting the copied key.
  std::atomic<bool> have_key{false};
  uint8_t key[16] = {};
  FakeGateway gateway([&](FakeConn& conn) {
    const auto seen = testing::ReadLogon(conn, root.path(), "OP01", "pw");
    std::memcpy(key, seen.key, 16);
    have_key = true;  // before the logon reply, so the relay script can rely on it
    conn.SendPlain(seen.key, testing::LogonReplyPayload("E1", 'S', '\0', "SID00042", ""));
    testing::AcceptLogout(conn, seen.key);
  });
  bool token_ok = false;
  FakeGateway relay([&](FakeConn& conn) {
    // The token is 48 bytes: the 16-byte id part and the digest part after it.
    const std::string token = conn.Read(48);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // The relay takes address and port from its peer, which is the client's local end, so the
    // client must digest its own local socket address and port.
    getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&peer), &len);
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address));
    const std::string text = Pad(address, 24) + Pad(std::to_string(ntohs(peer.sin_port)), 6) +
                             std::string(reinterpret_cast<const char*>(key), 16);
    token_ok = have_key && token.size() == 48 && token.substr(0, 16) == "OP01    SID00042" &&
               token.substr(16) == testing::OpensslHashHex(root.Sub("relay"), text);
    // 18 bytes is the whole "GET / HTTP/1.0\r\n\r\n" written to get.txt, so the read ends on the
    // request's last byte.
    const std::string request = conn.Read(18);
    conn.Send("HTTP/1.0 200 OK\r\n\r\n" + request);
  });
  veld::testing::WriteFile(root.Sub("pw"), "pw\n");
  veld::testing::WriteFile(root.Sub("get.txt"), "GET / HTTP/1.0\r\n\r\n");
  std::string output;
  // Run through the shell so get.txt can be fed to veld http on standard input by redirection.
  const int status = veld::testing::RunProgram(
      {"/bin/sh", "-c",
       veld::testing::BinDir() + "/veld http -u OP01 --password-file " + root.Sub("pw") +
           " --port " + std::to_string(gateway.port()) + " --http-port " +
           std::to_string(relay.port()) + " < " + root.Sub("get.txt")},
      {}, &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(token_ok);
  // The status line comes from the relay and the request after it went client to relay and back,
  // so one search checks both directions.
  EXPECT_NE(output.find("HTTP/1.0 200 OK\r\n\r\nGET / HTTP/1.0"), std::string::npos) << output;
}

// The head is 2 + 16 + 10 + 16 + 16 + 2 + 8 + 8 + 9 + 1 + 40 = 128 bytes, each text field
// space-padded and the data size written as 9 zero-filled digits.
TEST(MessageHeads, RequestHeadFieldsStandAtTheirOffsets) {
  RequestFields f;
  f.msgtype = "50";
  f.trans_id = "T1";
  f.client_trans_id = "C1";
  f.domain = "KESTRA";
  f.name = "UPLOAD";
  f.type = "01";
  f.user_id = "OP01";
  f.operator_id = "OP02";
  f.sig_flag = '1';
  f.note = std::string(60, 'n');  // cut to its 40 characters
  const std::string head = BuildRequestHead(f, 1234);
  ASSERT_EQ(head.size(), 128u);
  EXPECT_EQ(head, "50" + Pad("T1", 16) + Pad("C1", 10) + Pad("KESTRA", 16) + Pad("UPLOAD", 16) +
                      "01" + Pad("OP01", 8) + Pad("OP02", 8) + "000001234" + "1" +
                      std::string(40, 'n'));
  // RequestDataSize is given the head without its 2-byte MSGTYPE.
  EXPECT_EQ(RequestDataSize(std::string_view(head).substr(2)), 1234);

  ReplyFields r;
  r.retcode = "E001";
  const std::string reply = BuildReplyHead(r, 0);
  // After the 2-byte MSGTYPE and 60 further bytes, the reply head holds the 4-character RETCODE
  // and then the 9-digit data size, 13 characters in all.
  EXPECT_EQ(reply.substr(2 + 60, 13), "E001000000000");
  EXPECT_EQ(ReplyDataSize(std::string_view(reply).substr(2)), 0);
}

TEST(MessageHeads, DataSizeParsingAndTheOnlineList) {
  EXPECT_EQ(ParseDataSize("000000012"), 12);
  // Leading spaces are skipped and parsing stops at the first non-digit, so "  12ab" still gives
  // 12; no digits at all, as in the next two lines, gives -1.
  EXPECT_EQ(ParseDataSize("  12ab"), 12);
  EXPECT_EQ(ParseDataSize("ABCDEFGHI"), -1);
  EXPECT_EQ(ParseDataSize(""), -1);

  // One online-list record is 8 + 14 + 14 + 20 + 5 + 9 = 70 bytes; the trailing "partial" is
  // shorter than a record and is dropped, leaving two entries.
  const std::string record = Pad("OP01", 8) + "20261212101500" + "20261212101612" +
                             Pad("10.1.2.3", 20) + "40000" + Pad("SID00042", 9);
  const auto entries = ParseOnlineList(record + record + "partial");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].user, "OP01");
  EXPECT_EQ(entries[1].address, "10.1.2.3");
  EXPECT_EQ(entries[1].port, "40000");
  EXPECT_EQ(entries[1].session_id, "SID00042");

  LogonReply reply;
  const std::string refused = testing::LogonReplyPayload("E1", 'F', ' ', "", "no");
  // DecodeLogonReply takes the payload without its MSGTYPE; the 'F' reply decodes to kind -1 with
  // the note as message, and decoding fails when it is given another MSGTYPE than the one the
  // reply was built with.
  ASSERT_TRUE(DecodeLogonReply("E1", std::string_view(refused).substr(2), &reply));
  EXPECT_EQ(reply.kind, -1);
  EXPECT_EQ(reply.message, "no");
  EXPECT_FALSE(DecodeLogonReply("E7", std::string_view(refused).substr(2), &reply));
}

}  // namespace
}  // namespace veld::client
