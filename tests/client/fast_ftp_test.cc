// Fast-FTP transfers against a scripted fast-FTP port: plain frames, file requests in
// pieces at growing offsets, files larger than one piece both ways, and refusals; plus
// the veld ftp command with its progress bar.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "fake_gateway.h"
#include "platform/text_encoding.h"
#include "support/child_process.h"
#include "veldclient/fast_ftp.h"

namespace veld::client {
namespace {

using testing::FakeConn;
using testing::FakeGateway;

// A plain frame: prefix with PkgSize = OrgSize.
std::string PlainFrame(const std::string& payload) {
  // The fast-FTP port carries unencrypted frames, so the 17-byte prefix states the payload length
  // twice, as PkgSize and as OrgSize; FtpServer::Serve checks that the client's own frames keep
  // that equality.
  return testing::Prefix(static_cast<uint32_t>(payload.size()), '0',
                         static_cast<uint32_t>(payload.size())) +
         payload;
}

// Builds the 14-byte record that leads the data of a fast-FTP frame: byte 0 is the name length,
// byte 1 is zero, and three 32-bit big-endian words follow at 2, 6 and 10.
std::string Record(uint8_t name_len, uint32_t offset, uint32_t chunk) {
  std::string r(14, '\0');
  r[0] = static_cast<char>(name_len);
  // The first word stays zero, so the offset lands at byte 6 and the chunk size at byte 10, which
  // are the places Serve reads back with Be32(data, 6) and Be32(data, 10).
  const uint32_t words[3] = {0, htonl(offset), htonl(chunk)};
  std::memcpy(r.data() + 2, words, 12);
  return r;
}

// A fast-FTP server holding files by their UTF-16LE name; serves downloads in pieces of
// at most `piece` bytes whatever the client asks for. Records the requests' types.
struct FtpServer {
  // Keyed by the name bytes exactly as they arrive after the record, so tests look files up
  // through Utf16().
  std::map<std::string, std::string> files;
  // A download answer carries at most min(chunk, piece) bytes, so a client that asks for more than
  // 700 KiB gets less and has to continue from the next offset.
  uint32_t piece = 700 * 1024;
  std::string refuse_with;  // RETCODE for every request when set
  // One entry per request, as "msgtype/type", for example "40/01".
  std::vector<std::string> types;

  // Answers frames until one is too short to hold the prefix, the 128-byte head and the record; a
  // ReadFrame cut short when the client closes also ends the loop.
  void Serve(FakeConn& conn) {
    for (;;) {
      const std::string frame = conn.ReadFrame();
      // 17 + 128 + 14 = 159 bytes is the least a request can be, since the name and the data may
      // both be empty.
      if (frame.size() < 17 + 128 + 14) return;
      EXPECT_EQ(testing::Be32(frame, 0), testing::Be32(frame, 5));
      const std::string payload = frame.substr(17);
      // The request type sits 58 bytes into the head after the 2-byte MSGTYPE; "01" is treated as
      // an upload and any other value as a download.
      const std::string type = payload.substr(2 + 58, 2);
      types.push_back(payload.substr(0, 2) + "/" + type);
      const std::string data = payload.substr(128);
      const uint8_t name_len = static_cast<uint8_t>(data[0]);
      const uint32_t offset = testing::Be32(data, 6);
      const uint32_t chunk = testing::Be32(data, 10);
      const std::string name = data.substr(14, name_len);
      std::string body;
      // A refusal is a reply head with no data, sent for each request; the loop then waits for the
      // next frame instead of closing.
      if (!refuse_with.empty()) {
        conn.Send(PlainFrame(testing::ReplyHead("41", refuse_with, "no such mailbox", 0)));
        continue;
      }
      // Upload pieces must come in order with no gap: each piece's offset has to equal the bytes
      // stored so far, and the reply echoes the record and name with no file data.
      if (type == "01") {
        std::string& file = files[name];
        EXPECT_EQ(file.size(), offset);
        file += data.substr(14 + name_len);
        // The chunk word must match the bytes actually sent after the name.
        EXPECT_EQ(data.size(), 14u + name_len + chunk);
        body = Record(name_len, offset, chunk) + name;
      } else {
        const std::string& file = files[name];
        const std::string part =
            offset < file.size() ? file.substr(offset, std::min(chunk, piece)) : "";
        body = Record(name_len, offset, static_cast<uint32_t>(part.size())) + name + part;
      }
      // A success reply is "41" with RETCODE "0000", and its DataSize is the size of the record,
      // the name and any part that follows.
      conn.Send(PlainFrame(testing::ReplyHead("41", "0000", "", body.size()) + body));
    }
  }
};

// Converts a UTF-8 remote name into the byte form the server keys its files by.
std::string Utf16(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(RemoteNameUtf16(utf8, &out));
  return out;
}

TEST(FastFtp, UploadAndDownloadFilesLargerThanOnePiece) {
  veld::testing::TempRoot root;
  std::mt19937 gen(3);
  // 2500 KiB + 13 = 2,560,013 bytes, filled from a fixed seed so that every run sends the same
  // content.
  std::string content(2500 * 1024 + 13, '\0');
  for (char& c : content) c = static_cast<char>(gen() & 0xff);
  veld::testing::WriteFile(root.Sub("up.dat"), content);
  FtpServer server;
  // Two connections are served one after the other, the first for the upload and the second for
  // the download.
  FakeGateway gateway([&](FakeConn& conn) { server.Serve(conn); }, 2);
  FastFtpOptions options;
  options.port = gateway.port();
  options.user_id = "OP01";
  std::vector<uint64_t> seen_progress;
  uint64_t bytes = 0;
  ClientError error;
  ASSERT_TRUE(FastFtpPut(
      options, root.Sub("up.dat"), "MB01\\报表.dat",
      [&](uint64_t done, uint64_t) { seen_progress.push_back(done); }, &bytes, &error))
      << error.text;
  // 2,560,013 = 2 × 1,048,576 + 462,861, which gives the three data pieces counted below.
  EXPECT_EQ(bytes, content.size());
  ASSERT_EQ(server.files.count(Utf16("MB01\\报表.dat")), 1u);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two 2.5 MB strings.
  EXPECT_TRUE(server.files[Utf16("MB01\\报表.dat")] == content);
  // 1 MiB pieces: three with data and the closing empty one.
  EXPECT_EQ(server.types, (std::vector<std::string>{"40/01", "40/01", "40/01", "40/01"}));
  ASSERT_FALSE(seen_progress.empty());
  EXPECT_EQ(seen_progress.back(), content.size());

  // Cleared so that only the download's requests are counted.
  server.types.clear();
  ASSERT_TRUE(FastFtpGet(options, "MB01\\报表.dat", root.Sub("down.dat"), nullptr, &bytes, &error))
      << error.text;
  // 700 KiB = 716,800 bytes; three full pieces make 2,150,400, the fourth carries 409,613, and a
  // fifth request at offset 2,560,013 gets the empty answer.
  EXPECT_EQ(bytes, content.size());
  EXPECT_TRUE(veld::testing::ReadFile(root.Sub("down.dat")) == content);
  // Pieces of 700 KiB: four with data, then the empty answer that ends the download.
  EXPECT_EQ(server.types.size(), 5u);
}

TEST(FastFtp, RefusalsAndMissingFilesAreReported) {
  veld::testing::TempRoot root;
  FtpServer server;
  // Every request is answered with RETCODE E001, so both the code and the note must reach the
  // error text.
  server.refuse_with = "E001";
  FakeGateway gateway([&](FakeConn& conn) { server.Serve(conn); });
  FastFtpOptions options;
  options.port = gateway.port();
  ClientError error;
  uint64_t bytes = 0;
  EXPECT_FALSE(FastFtpGet(options, "MB01\\x.dat", root.Sub("x.dat"), nullptr, &bytes, &error));
  EXPECT_EQ(error.status, ClientStatus::kRefused);
  EXPECT_NE(error.text.find("RETCODE E001 no such mailbox"), std::string::npos) << error.text;

  // A local file that does not exist is a kLocalIo error.
  EXPECT_FALSE(
      FastFtpPut(options, root.Sub("missing.dat"), "MB01\\x.dat", nullptr, &bytes, &error));
  EXPECT_EQ(error.status, ClientStatus::kLocalIo);
  // A remote name of 128 characters is refused as a usage error.
  EXPECT_FALSE(
      FastFtpPut(options, root.Sub("x.dat"), std::string(128, 'n'), nullptr, &bytes, &error));
  EXPECT_EQ(error.status, ClientStatus::kUsage);
}

// Reads only the prefix and the 128-byte head, then answers with a failed logon reply in GBK,
// which the veld ftp command has to report in UTF-8 as a refusal by the gateway.
TEST(FastFtp, GatewayThatCannotReachTheServerRefusesWithItsText) {
  FakeGateway gateway([&](FakeConn& conn) {
    conn.Read(17 + 128);
    const std::string text = platform::Utf8ToGbk("连接服务器失败");
    conn.Send(PlainFrame(testing::LogonReplyPayload("E1", 'F', ' ', "", text)));
  });
  veld::testing::TempRoot root;
  veld::testing::WriteFile(root.Sub("pw"), "");
  std::string output;
  const int status = veld::testing::RunProgram(
      {veld::testing::BinDir() + "/veld", "ftp", "get", "MB01\\a.dat", root.Sub("a.dat"),
       "--ftp-port", std::to_string(gateway.port()), "--timeout", "5"},
      {}, &output);
  // The command exits with status 1 when the gateway refuses.
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("fast FTP refused by the gateway: 连接服务器失败"), std::string::npos)
      << output;
}

// 300,000 bytes sent with --chunk 100000 give the progress bar more than one step before it
// reaches 100%.
TEST(FastFtp, VeldFtpDrawsAProgressBar) {
  veld::testing::TempRoot root;
  veld::testing::WriteFile(root.Sub("up.dat"), std::string(300000, 'u'));
  FtpServer server;
  FakeGateway gateway([&](FakeConn& conn) { server.Serve(conn); });
  std::string output;
  const int status = veld::testing::RunProgram(
      {veld::testing::BinDir() + "/veld", "ftp", "put", root.Sub("up.dat"), "MB01\\up.dat",
       "--ftp-port", std::to_string(gateway.port()), "--chunk", "100000", "--progress"},
      {}, &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("upload ["), std::string::npos) << output;
  EXPECT_NE(output.find("100%"), std::string::npos) << output;
  EXPECT_NE(output.find("bytes: 300000"), std::string::npos) << output;
}

}  // namespace
}  // namespace veld::client
