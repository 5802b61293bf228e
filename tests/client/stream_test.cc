// The link cipher chunk by chunk, and requests and replies whose data streams between
// files and an encrypted connection: sizes across the 16 KiB chunk and the 2 MiB piece,
// signatures after the data, replies that break off or lie about their size, and how a
// frame is cut into writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fake_gateway.h"
#include "veldclient/client_session.h"
#include "veldclient/frame_channel.h"
#include "veldclient/link_cipher.h"

namespace veld::client {
namespace {

using testing::FakeConn;
using testing::FakeGateway;

// The same seed always yields the same bytes.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Plain data is split into 16384-byte chunks, each padded up to the next multiple of 8 with at
// least one byte added: 16384 gives 16392, 16385 gives 16392 + 8 = 16400, and 0 gives 8.
TEST(LinkCipher, CipherLengthFollowsTheChunkRule) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 8},         {1, 8},         {7, 8},
                                                 {8, 16},        {128, 136},     {16383, 16384},
                                                 {16384, 16392}, {16385, 16400}, {32768, 32784}};
  for (const auto& [plain, cipher] : cases) EXPECT_EQ(LinkCipherLength(plain), cipher) << plain;
}

// Each call of the openssl command line starts again from a zero IV, so matching it chunk by chunk
// shows that every chunk is encrypted on its own.
TEST(LinkCipher, EachChunkIsWhatOpensslMakesOfIt) {
  veld::testing::TempRoot root;
  const SessionKey key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  const std::string key_hex = testing::Hex(std::string(reinterpret_cast<const char*>(key), 16));
  const std::string plain = RandomBytes(16385, 1);
  std::string first, second;
  // 16384 bytes is the largest chunk, and the one byte left over forms a second chunk.
  ASSERT_TRUE(EncryptLinkChunk(key, plain.data(), 16384, &first));
  ASSERT_TRUE(EncryptLinkChunk(key, plain.data() + 16384, 1, &second));
  EXPECT_EQ(first.size(), 16392u);
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(first, testing::OpensslEncrypt(root.path(), key_hex, plain.substr(0, 16384)));
  EXPECT_EQ(second, testing::OpensslEncrypt(root.path(), key_hex, plain.substr(16384)));

  std::string back;
  ASSERT_TRUE(DecryptLinkChunk(key, first.data(), first.size(), &back));
  EXPECT_EQ(back, plain.substr(0, 16384));
  // Refused: a length that is no multiple of 8, an empty chunk, an oversized chunk, a
  // chunk whose padding is damaged.
  std::string out;
  // 15 bytes is not a whole number of 8-byte blocks.
  EXPECT_FALSE(DecryptLinkChunk(key, first.data(), 15, &out));
  EXPECT_FALSE(DecryptLinkChunk(key, first.data(), 0, &out));
  // One byte more than the largest chunk must be refused.
  EXPECT_FALSE(EncryptLinkChunk(key, plain.data(), 16385, &out));
  std::string damaged = second;
  // Changing the last byte of the only block damages its padding.
  damaged[7] = static_cast<char>(damaged[7] ^ 0x5a);
  EXPECT_FALSE(DecryptLinkChunk(key, damaged.data(), damaged.size(), &out));
  // A failed decryption leaves the output empty.
  EXPECT_TRUE(out.empty());
}

// Logs in against `gateway`; ASSERTs inside.
void LogIn(ClientSession* session, uint16_t port) {
  // An ASSERT failing here returns from LogIn only, and the calling test then goes on.
  ClientError error;
  ASSERT_TRUE(session->Connect("127.0.0.1", port, 10000, &error)) << error.text;
  Credentials c;
  c.user = "OP01";
  c.password = "pw";
  ASSERT_TRUE(session->Logon(c, nullptr, &error)) << error.text;
}

// Keeps every write apart, so a test sees where a frame was cut into writes.
class RecordingTransport final : public Transport {
 public:
  // Reads always report a closed link; writes are kept and always reported as complete.
  int64_t Read(void*, size_t, int) override { return kIoClosed; }
  int64_t WriteAll(const void* buf, size_t len, int) override {
    writes.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<int64_t>(len);
  }
  std::vector<std::string> writes;
};

TEST(ClientStreams, PrefixLeavesInOneWriteWithThePayloadsFirstPiece) {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  for (const bool encrypted : {false, true}) {
    // Pieces: 16 KiB chunks encrypted, 64 KiB plain.
    const size_t piece = encrypted ? kPlainChunk : 64 * 1024;
    // 16384 − 128 + 1 makes head plus data 16385 bytes, one more than a chunk; 70000 makes 70128
    // bytes, more than one 64 KiB plain piece.
    for (const size_t size : {size_t{0}, size_t{1000}, size_t{16384 - 128 + 1}, size_t{70000}}) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted, " : "plain, ") + std::to_string(size));
      RecordingTransport transport;
      FrameChannel channel(&transport, 1000);
      if (encrypted) channel.SetKey(key);
      const std::string head = RandomBytes(128, 1);
      const std::string data = RandomBytes(size, 2);
      MemorySource source(data);
      ClientError error;
      ASSERT_TRUE(channel.SendMessage(head, &source, size, &error)) << error.text;

      // The byte stream: the prefix, then the payload as the SDK cipher reads it back.
      std::string stream;
      for (const std::string& w : transport.writes) stream += w;
      const std::string plain = head + data;
      // Encrypted frames carry the cipher length; plain ones carry the plain length.
      const auto wire =
          static_cast<uint32_t>(encrypted ? LinkCipherLength(plain.size()) : plain.size());
      ASSERT_EQ(stream.size(), 17 + wire);
      // PkgSize is the wire length and OrgSize the plain length.
      EXPECT_EQ(testing::Hex(stream.substr(0, 17)),
                testing::Hex(testing::Prefix(wire, '0', static_cast<uint32_t>(plain.size()))));
      std::string payload = stream.substr(17);
      if (encrypted) {
        // The whole stream is decrypted in one SDK call, so chunk boundaries the client chose must
        // still form one valid cipher stream.
        const qelt::KeyRecord record = qelt::MakeLinkKey(qelt::kLinkWordDecrypt, key);
        std::string clear(payload.size(), '\0');
        uint32_t len = static_cast<uint32_t>(clear.size());
        ASSERT_EQ(qelt::QELT_Decrypt(qelt::kAlgLinkCipher, &record, nullptr, 0, payload.data(),
                                     wire, clear.data(), &len),
                  qelt::kQeltOk);
        payload = clear.substr(0, len);
      }
      EXPECT_TRUE(payload == plain);

      // One write per piece; the prefix never goes alone but with the first piece.
      EXPECT_EQ(transport.writes.size(), (plain.size() + piece - 1) / piece);
      const size_t first = std::min(piece, plain.size());
      // The first write is the 17-byte prefix plus the first piece, encrypted when a key is set.
      EXPECT_EQ(transport.writes[0].size(), 17 + (encrypted ? LinkCipherLength(first) : first));
    }
  }
}

TEST(ClientStreams, LargeDataStreamsFromFileToFileBothWays) {
  // 20 KiB crosses the 16 KiB chunk, and 2 MiB + 777 crosses the 2 MiB piece.
  for (const size_t size : {size_t{20} * 1024, size_t{2} * 1024 * 1024 + 777}) {
    SCOPED_TRACE(size);
    veld::testing::TempRoot root;
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    const std::string signature = RandomBytes(128, 7);
    veld::testing::WriteFile(root.Sub("in.dat"), data);
    FakeGateway gateway([&](FakeConn& conn) {
      const auto seen = testing::AcceptLogon(conn, root.path(), "OP01", "pw");
      const std::string request = conn.ReadPlain(seen.key);
      ASSERT_EQ(request.size(), 128 + size);
      // DataSize as 9 zero-padded digits.
      EXPECT_EQ(request.substr(2 + 76, 9),
                std::string(9 - std::to_string(size).size(), '0') + std::to_string(size));
      EXPECT_TRUE(request.substr(128) == data);
      // Answer with the data reversed and a server signature after it.
      const std::string answer(data.rbegin(), data.rend());
      // SigFlag '1' and a 128-byte signature after the data; the client must stop the data at
      // DataSize and keep the signature apart.
      conn.SendPlain(seen.key,
                     testing::ReplyHead("41", "0000", "", answer.size(), '1') + answer + signature);
      testing::AcceptLogout(conn, seen.key);
    });
    ClientSession session;
    LogIn(&session, gateway.port());
    ClientError error;
    FileSource source;
    ASSERT_TRUE(source.Open(root.Sub("in.dat")));
    RequestFields fields;
    fields.domain = "KESTRA";
    fields.name = "BULK";
    fields.type = "02";
    ASSERT_TRUE(session.Send(BuildRequestHead(fields, size), &source, size, &error)) << error.text;
    FileSink sink;
    ASSERT_TRUE(sink.Open(root.Sub("out.dat")));
    ReceivedMessage message;
    AnsHead head{};
    ASSERT_TRUE(session.ReceiveReply(&message, &head, &sink, &error)) << error.text;
    // The sink is closed before the file is read back.
    ASSERT_TRUE(sink.Close());
    EXPECT_EQ(message.data_len, size);
    EXPECT_EQ(head.SigFlag, '1');
    // The bytes after DataSize arrive in message.tail.
    EXPECT_TRUE(message.tail == signature);
    const std::string out = veld::testing::ReadFile(root.Sub("out.dat"));
    EXPECT_TRUE(out == std::string(data.rbegin(), data.rend()));
    EXPECT_TRUE(session.Logout(&error)) << error.text;
  }
}

TEST(ClientStreams, BrokenRepliesAreLostOrProtocolErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeConn&, const testing::LogonSeen&)> reply;
    ClientStatus status;
  };
  const Case cases[] = {
      {"closed halfway through a 40 KiB reply",
       [](FakeConn& conn, const testing::LogonSeen&) {
         // 40000 plain bytes would take 32784 + 7240 = 40024 cipher bytes; only 10000 bytes arrive
         // before the script ends and the connection closes.
         conn.Send(testing::Prefix(static_cast<uint32_t>(LinkCipherLength(40000)), '0', 40000) +
                   std::string(10000, 'x'));
       },
       ClientStatus::kLost},
      {"fewer data bytes than DataSize",
       [](FakeConn& conn, const testing::LogonSeen& seen) {
         // DataSize says 100, but only 5 data bytes follow the head.
         conn.SendPlain(seen.key, testing::ReplyHead("41", "0000", "", 100) + "short");
       },
       ClientStatus::kProtocol},
      {"DataSize that is no number",
       [](FakeConn& conn, const testing::LogonSeen& seen) {
         std::string head = testing::ReplyHead("41", "0000", "", 0);
         // In a reply head, DataSize sits at 2 + 64: MSGTYPE, the four fields of 16, 10, 16 and 16
         // bytes, "01", then the 4-byte RETCODE.
         head.replace(2 + 64, 9, "ABCDEFGHI");
         conn.SendPlain(seen.key, head);
       },
       ClientStatus::kProtocol},
      {"a negative length in the prefix",
       [](FakeConn& conn, const testing::LogonSeen&) {
         // PkgSize with the top bit set would be negative as a signed 32-bit value.
         conn.Send(testing::Prefix(0x80000000u, '0', 128));
       },
       ClientStatus::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veld::testing::TempRoot root;
    FakeGateway gateway([&](FakeConn& conn) {
      const auto seen = testing::AcceptLogon(conn, root.path(), "OP01", "pw");
      // The request is read and discarded before the broken reply is sent.
      conn.ReadPlain(seen.key);
      c.reply(conn, seen);
    });
    ClientSession session;
    LogIn(&session, gateway.port());
    ClientError error;
    // Empty fields, no data source and zero data bytes give a bare 128-byte request.
    ASSERT_TRUE(session.Send(BuildRequestHead(RequestFields{}, 0), nullptr, 0, &error));
    ReceivedMessage message;
    AnsHead head{};
    DiscardSink sink;
    EXPECT_FALSE(session.ReceiveReply(&message, &head, &sink, &error));
    EXPECT_EQ(error.status, c.status) << error.text;
  }
}

}  // namespace
}  // namespace veld::client
