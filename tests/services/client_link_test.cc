/*
 * Tests the client link's framing: the 17-byte TXB prefix and the chunked encryption behind
 * EncryptTxb and DecryptTxb, with and without a reused session cipher state. RecvFromClient is
 * checked as it gathers frames from any segmentation and hands each decrypted frame to a handler.
 * SendToClient and SendToFastFtp are checked as they write frames out. The fixture wires one
 * session to a non-blocking socket pair; the test writes on the peer end, and the handler records
 * the plain content of each frame. One test compares every chunk with the output of the openssl
 * command line.
 */
#include "services/client_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "session/fast_ftp_send.h"
#include "support/transport_fixture.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/txb_cipher.h"

namespace veld {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// The same 16 bytes as kKey, spelled in hex for the openssl command line.
constexpr char kKeyHex[] = "0123456789abcdeffedcba9876543210";

class ClientFramingTest : public testing::TransportTest {
 protected:
  ClientFramingTest() {
    SetUpPeerAgain();
    std::copy(std::begin(kKey), std::end(kKey), session_.session_key);
    // Gives the session its DesInBuf and DesOutBuf; the handler copies DesInBuf after each
    // complete frame and returns 1 to keep the session going.
    InitSessionBuffers(gateway_, session_);
    handler_ = [this](SessionRecord& s) {
      frames_.push_back(Content(*s.DesInBuf));
      return 1;
    };
  }
  ~ClientFramingTest() override {
    close(session_.client_socket);
    if (peer_ >= 0) close(peer_);
  }

  // A fresh connection: the session's end non-blocking, no frame in progress.
  void SetUpPeerAgain() {
    if (session_.client_socket >= 0) close(session_.client_socket);
    if (peer_ >= 0) close(peer_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    session_.client_socket = fds[0];
    peer_ = fds[1];
    // Non-blocking, so Recv returns 1 when no bytes wait instead of blocking the test.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Clearing the progress fields makes the next read start at a frame prefix, not inside the
    // previous connection's frame.
    session_.des_in_progress = 0;
    session_.des_prefix_len = 0;
    session_.des_received = 0;
  }

  static std::string Prefix(uint32_t pkg, char flag, uint32_t org, const char* filler) {
    TxbHead head{ToField32(pkg), flag, ToField32(org), {}};
    snprintf(head.TxbFiller, sizeof head.TxbFiller, "%s", filler);
    std::string wire(kTxbLen, '\0');
    EXPECT_EQ(EncodeRecord(head, kTxbHeadOut, wire.data(), wire.size()), 1);
    return wire;
  }
  static std::string PlainFrame(const std::string& payload, char flag = '0',
                                const char* filler = "") {
    const auto size = static_cast<uint32_t>(payload.size());
    return Prefix(size, flag, size, filler) + payload;
  }
  std::string Encrypted(const std::string& plain_frame) {
    auto buffer = NewBuffer();
    Fill(*buffer, plain_frame);
    EXPECT_EQ(EncryptTxb(*buffer, kKey), 1);
    return Content(*buffer);
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int Recv() { return RecvFromClient(gateway_, session_, handler_); }

  // Reads from the peer side until `size` bytes are there.
  std::string ReadPeer(size_t size) {
    std::string got;
    char piece[65536];
    while (got.size() < size) {
      // Stops early at end of file or on error, so a short result shows the peer sent less.
      ssize_t n = read(peer_, piece, std::min(sizeof piece, size - got.size()));
      if (n <= 0) break;
      got.append(piece, static_cast<size_t>(n));
    }
    return got;
  }

  SessionRecord session_;
  int peer_ = -1;
  ClientFrameHandler handler_;
  std::vector<std::string> frames_;
};

TEST_F(ClientFramingTest, CipherLengthFollowsTheChunkRuleAndRoundTrips) {
  struct Case {
    uint32_t plain;
    uint32_t cipher;
  };
  // Each plain chunk of up to 16384 bytes pads to the next multiple of 8 above it. So 0 gives 8
  // and 16384 gives 16392, while 16385 gives 16392 plus 8 for the last byte, which is 16400.
  // 0x300000 is 192 full chunks.
  for (Case c :
       {Case{0, 8}, Case{1, 8}, Case{7, 8}, Case{8, 16}, Case{128, 136}, Case{16383, 16384},
        Case{16384, 16392}, Case{16385, 16400}, Case{32768, 32784}, Case{0x300000, 192 * 16392}}) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(TxbCipherLength(c.plain), c.cipher);
    const std::string plain = PlainFrame(Payload(c.plain, c.plain), '2', "fill   x");
    auto buffer = NewBuffer();
    Fill(*buffer, plain);
    ASSERT_EQ(EncryptTxb(*buffer, kKey), 1);
    // The cipher follows the 17-byte prefix; PkgSize becomes the cipher length, while OrgSize, the
    // flag and the filler keep their plain values.
    EXPECT_EQ(buffer->GetSize(), int64_t{c.cipher} + 17);
    EXPECT_EQ(Content(*buffer).substr(0, 17), Prefix(c.cipher, '2', c.plain, "fill   x"));
    ASSERT_EQ(DecryptTxb(*buffer, kKey), 1);
    EXPECT_EQ(Content(*buffer), plain);
  }
  EXPECT_TRUE(TempFiles().empty());
}

// A session keeps one keyed cipher and its work areas for every frame: frame after frame,
// in memory and in a file, after a frame that failed to decrypt, the bytes are those of
// the stateless calls.
TEST_F(ClientFramingTest, SessionCipherStateGivesTheBytesOfTheStatelessCalls) {
  // One state serves every size, a zero-length frame and a failed decrypt included, and must still
  // give the stateless bytes each time.
  TxbCipherState state;
  for (uint32_t size : {5u, 0x300000u, 16385u, 0u, 40000u}) {
    SCOPED_TRACE(size);
    const std::string plain = PlainFrame(Payload(size, size + 3), '0', "filler");
    auto buffer = NewBuffer();
    Fill(*buffer, plain);
    ASSERT_EQ(EncryptTxb(*buffer, kKey, state), 1);
    const std::string cipher = Content(*buffer);
    EXPECT_TRUE(cipher == Encrypted(plain));

    // A damaged last block fails and leaves the frame as it was.
    auto damaged = NewBuffer();
    std::string bad = cipher;
    // Flipping the last byte spoils the final block's padding.
    bad.back() = static_cast<char>(bad.back() ^ 0x55);
    Fill(*damaged, bad);
    TxbHead head{};
    ASSERT_TRUE(ReadTxbHead(*damaged, &head));
    EXPECT_EQ(DecryptTxb(*damaged, kKey, head, nullptr, state), 0);
    EXPECT_TRUE(Content(*damaged) == bad);

    ASSERT_TRUE(ReadTxbHead(*buffer, &head));
    TxbHead plain_head{};
    ASSERT_EQ(DecryptTxb(*buffer, kKey, head, &plain_head, state), 1);
    EXPECT_TRUE(Content(*buffer) == plain);
    // plain_head receives the prefix as it was before encryption.
    EXPECT_EQ(WireSize32(plain_head.PkgSize), size);
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ClientFramingTest, EveryChunkIsWhatOpensslEncMakesOfIt) {
  // The last chunk, 7232 bytes, is already a multiple of 8, so it pads to 7240 with a whole extra
  // block.
  const std::string payload = Payload(40000, 11);  // chunks of 16384, 16384 and 7232
  const std::string cipher = Encrypted(PlainFrame(payload)).substr(17);
  std::string expected;
  for (size_t offset = 0; offset < payload.size(); offset += 16384) {
    WriteFile(root_.Sub("chunk"), payload.substr(offset, 16384));
    // Every chunk is encrypted alone from a zero IV, so each matches a separate openssl run.
    const std::string command = std::string("openssl enc -des-ede-cbc -K ") + kKeyHex +
                                " -iv 0000000000000000 -in " + root_.Sub("chunk") + " -out " +
                                root_.Sub("chunk.enc");
    ASSERT_EQ(std::system(command.c_str()), 0);
    expected += ReadFile(root_.Sub("chunk.enc"));
  }
  EXPECT_EQ(expected.size(), 16392u + 16392u + 7240u);
  EXPECT_EQ(cipher, expected);
}

TEST_F(ClientFramingTest, DecryptRefusesFramesThatBreakTheChunkRule) {
  const std::string frame = Encrypted(PlainFrame(Payload(128)));
  const std::string body = frame.substr(17);
  // One block of cipher whose padding byte is 9: never valid padding.
  WriteFile(root_.Sub("bad.in"), std::string("ABCDEFG\x09", 8));
  ASSERT_EQ(std::system((std::string("openssl enc -des-ede-cbc -nopad -K ") + kKeyHex +
                         " -iv 0000000000000000 -in " + root_.Sub("bad.in") + " -out " +
                         root_.Sub("bad.out"))
                            .c_str()),
            0);
  const std::string bad_padding = ReadFile(root_.Sub("bad.out"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cipher longer than the rule", Prefix(144, '0', 128, "") + body + std::string(8, 'x')},
      {"OrgSize too small for the cipher", Prefix(136, '0', 120, "") + body},
      {"OrgSize larger than what decrypts", Prefix(136, '0', 129, "") + body},
      {"bytes after PkgSize", frame + "tail"},
      {"PkgSize past the end", Prefix(136, '0', 128, "") + body.substr(0, 128)},
      {"bad padding", Prefix(8, '0', 0, "") + bad_padding},
      {"cipher not a multiple of 8", Prefix(13, '0', 5, "") + std::string(13, 'c')},
      {"wire sizes above 2 GiB", Prefix(0xFFFFFFF8u, '0', 0xFFFFFFF0u, "") + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = NewBuffer();
    Fill(*buffer, c.bytes);
    EXPECT_EQ(DecryptTxb(*buffer, kKey), 0);
    // Each refusal leaves the buffer byte for byte as it was.
    EXPECT_EQ(Content(*buffer), c.bytes);
  }
  // The right frame under another key fails too.
  auto buffer = NewBuffer();
  Fill(*buffer, frame);
  uint8_t other[16] = {};
  EXPECT_EQ(DecryptTxb(*buffer, other), 0);
}

TEST_F(ClientFramingTest, FramesArriveInAnySegmentation) {
  const std::string plain = PlainFrame(Payload(300, 5));
  const std::string wire = Encrypted(plain);
  // Segment sizes; the last piece takes the rest.
  const std::vector<std::vector<size_t>> segmentations = {{1},  {5},           {16},        {17},
                                                          {18}, {wire.size()}, {3, 14, 100}};
  for (const auto& pieces : segmentations) {
    SCOPED_TRACE(pieces.front());
    frames_.clear();
    size_t sent = 0;
    size_t index = 0;
    while (sent < wire.size()) {
      EXPECT_TRUE(frames_.empty());
      // Pieces past the end of the list reuse its last size, so {3, 14, 100} sends 3, then 14,
      // then 100 at a time until the rest is shorter.
      const size_t n = std::min(pieces[std::min(index++, pieces.size() - 1)], wire.size() - sent);
      Send(wire.substr(sent, n));
      sent += n;
      // Each partial piece returns 1 and leaves the handler unused until the last byte arrives.
      ASSERT_EQ(Recv(), 1);
    }
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], plain);
    EXPECT_STREQ(session_.request_time, "20260504100000");
    // With the socket empty and non-blocking, a call returns 1 and hands out no frame.
    EXPECT_EQ(Recv(), 1);  // nothing more: waits
  }
  // Two frames in one segment: one per call.
  frames_.clear();
  Send(wire + wire);
  EXPECT_EQ(Recv(), 1);
  EXPECT_EQ(Recv(), 1);
  EXPECT_EQ(frames_.size(), 2u);
}

// A frame of many chunks is decrypted as it arrives: pieces that end inside a chunk, on
// a chunk's edge and past a staging group's end give the same plain frame, in memory and
// in a file.
TEST_F(ClientFramingTest, ManyChunkFramesDecryptAsTheyArrive) {
  const std::string plain = PlainFrame(Payload(150000, 9));
  const std::string wire = Encrypted(plain);
  for (bool in_file : {false, true}) {
    // A memory limit of 0 sends the incoming frame to a file, which the check of in_memory
    // confirms.
    gateway_.bufferBudget.SetLimits(in_file ? 0 : 1 << 20, 1 << 30);
    for (size_t piece :
         {size_t{16391}, size_t{16392}, size_t{16393}, size_t{131137}, size_t{7000}}) {
      SCOPED_TRACE(std::to_string(piece) + (in_file ? " file" : " memory"));
      SetUpPeerAgain();
      frames_.clear();
      for (size_t sent = 0; sent < wire.size(); sent += piece) {
        EXPECT_TRUE(frames_.empty());
        Send(wire.substr(sent, piece));
        ASSERT_EQ(Recv(), 1);
      }
      ASSERT_EQ(frames_.size(), 1u);
      EXPECT_TRUE(frames_[0] == plain);
      EXPECT_EQ(session_.DesInBuf->in_memory(), !in_file);
    }
  }
  // A chunk deep in the frame that does not decrypt ends the session unrouted.
  std::string bad = wire;
  // The offset 17 + 5 × 16392 + 16391 is the last byte of the sixth cipher chunk.
  bad[17 + 5 * 16392 + 16391] ^= 0x5a;  // the padding of the sixth chunk
  SetUpPeerAgain();
  frames_.clear();
  Send(bad.substr(0, 40000));
  // The first 40000 bytes hold only good chunks, so the failure shows only when the damaged chunk
  // arrives.
  ASSERT_EQ(Recv(), 1);
  Send(bad.substr(40000));
  EXPECT_EQ(Recv(), 0);
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(Logged("解密数据失败!\r\n"));
}

TEST_F(ClientFramingTest, LargeFrameIsCollectedIntoAFileAcrossEvents) {
  const std::string plain = PlainFrame(Payload(0x300000, 8));
  const std::string wire = Encrypted(plain);
  std::thread writer([&] { Send(wire); });
  // The writer blocks on a full socket, so the frame comes over many poll events; each wait is
  // capped at one second.
  for (int rounds = 0; frames_.empty() && rounds < 10000; ++rounds) {
    pollfd p{session_.client_socket, POLLIN, 0};
    poll(&p, 1, 1000);
    ASSERT_EQ(Recv(), 1);
  }
  writer.join();
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(frames_[0] == plain);
  EXPECT_FALSE(session_.DesInBuf->in_memory());
}

TEST_F(ClientFramingTest, OversizePrefixEndsTheSessionBeforeAnyAllocation) {
  gateway_.GateConfig.MaxFrameSize = 1000;
  // The 1001-byte PkgSize exceeds the limit and is refused from the prefix alone; the buffer stays
  // empty and no temp file is made.
  Send(Prefix(1001, '0', 990, ""));
  EXPECT_EQ(Recv(), 0);
  EXPECT_EQ(session_.DesInBuf->GetSize(), 0);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(Logged("communication:des recv PkgSize=1001 > MaxFrameSize=1000\r\n"));
}

TEST_F(ClientFramingTest, PeerClosingMidPrefixOrMidFrameEndsTheSession) {
  const std::string wire = Encrypted(PlainFrame(Payload(500)));
  // A cut of 9 bytes ends inside the 17-byte prefix, and a cut of 100 ends inside the cipher.
  for (size_t cut : {size_t{9}, size_t{100}}) {
    SCOPED_TRACE(cut);
    SetUpPeerAgain();
    Send(wire.substr(0, cut));
    EXPECT_EQ(Recv(), 1);
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(Recv(), 0);
  }
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(Logged("communication:des recv ret=0!\r\n"));
}

TEST_F(ClientFramingTest, UndecryptableFrameEndsTheSessionUnrouted) {
  Send(Prefix(16, '0', 16, "") + std::string(16, 'z'));
  EXPECT_EQ(Recv(), 0);
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(Logged("解密数据失败!\r\n"));
}

TEST_F(ClientFramingTest, FastFtpFramesPassInTheClear) {
  // A fast-FTP session skips the cipher both ways: the handler gets the wire bytes, and
  // SendToClient sends them unchanged.
  session_.kind = kKindFastFtp;
  const std::string plain = PlainFrame("fast ftp bytes");
  Send(plain);
  EXPECT_EQ(Recv(), 1);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0], plain);

  Fill(*session_.DesOutBuf, plain);
  EXPECT_EQ(SendToClient(gateway_, session_), 1);
  EXPECT_EQ(ReadPeer(plain.size()), plain);
}

TEST_F(ClientFramingTest, SendToClientEncryptsAndWaitsOutAFullSocket) {
  const std::string plain = PlainFrame(Payload(0x300000, 2), '0', "");
  Fill(*session_.DesOutBuf, plain);
  std::string received;
  std::thread reader([&] {
    // The delay lets the socket fill first, so SendToClient must wait for it to drain.
    usleep(50000);  // the socket fills first
    received = ReadPeer(17 + TxbCipherLength(0x300000));
  });
  EXPECT_EQ(SendToClient(gateway_, session_), 1);
  reader.join();
  auto buffer = NewBuffer();
  Fill(*buffer, received);
  ASSERT_EQ(DecryptTxb(*buffer, kKey), 1);
  EXPECT_TRUE(Content(*buffer) == plain);
}

// The frame is encrypted and sent a group at a time: the bytes are those of EncryptTxb
// for every size around the chunk and group edges, from memory and from a file.
TEST_F(ClientFramingTest, SendToClientSendsTheBytesOfEncryptTxb) {
  for (bool in_file : {false, true}) {
    gateway_.bufferBudget.SetLimits(in_file ? 0 : 1 << 20, 1 << 30);
    // The buffers are created again so that they pick up the limits just set.
    InitSessionBuffers(gateway_, session_);
    for (uint32_t size : {0u, 1u, 16384u, 16385u, 131072u, 131073u, 300000u}) {
      SCOPED_TRACE(std::to_string(size) + (in_file ? " file" : " memory"));
      const std::string plain = PlainFrame(Payload(size, size + 1), '1', "filler");
      const std::string want = Encrypted(plain);
      Fill(*session_.DesOutBuf, plain);
      EXPECT_EQ(session_.DesOutBuf->in_memory(), !in_file);
      std::string received;
      std::thread reader([&] { received = ReadPeer(want.size()); });
      EXPECT_EQ(SendToClient(gateway_, session_), 1);
      reader.join();
      EXPECT_TRUE(received == want);
      // Encryption happens on the way out; DesOutBuf keeps the plain frame.
      EXPECT_TRUE(Content(*session_.DesOutBuf) == plain);  // left as it was
    }
  }
}

TEST_F(ClientFramingTest, SendToClientGivesUpOnAStalledClientWhenTheSessionEnds) {
  Fill(*session_.DesOutBuf, PlainFrame(Payload(0x100000)));
  // No one reads the 1 MiB frame, so the socket fills; because the session is asked to end,
  // SendToClient returns 0 instead of waiting.
  session_.end_requested = true;
  EXPECT_EQ(SendToClient(gateway_, session_), 0);
  EXPECT_TRUE(Logged("communication:des send ret=-1\r\n"));
}

TEST_F(ClientFramingTest, SendToFastFtpPacksAndStampsActivity) {
  // Starting from 0 makes the activity stamp visible as the fixture clock's time.
  gateway_.tLastActive = 0;
  const std::string payload = Payload(20000, 6);
  auto frame = NewBuffer();
  // Nine zero bytes leave room for the SslHead prefix that WriteSslHead fills in.
  Fill(*frame, std::string(9, '\0') + payload);
  SslHead head{20000, '0', 0};
  ASSERT_TRUE(WriteSslHead(*frame, head));
  ASSERT_EQ(SendToFastFtp(gateway_, session_.client_socket, *frame), 1);
  EXPECT_EQ(gateway_.tLastActive.load(), clock_.Now());
  const std::string sent = ReadPeer(static_cast<size_t>(frame->GetSize()));
  EXPECT_EQ(sent, Content(*frame));
  // The flag byte goes out as '2', the packed form, and TransFromKestra turns the frame back into
  // the original payload.
  EXPECT_EQ(sent[4], '2');
  ASSERT_EQ(TransFromKestra(*frame, kDefaultMaxFrameSize), 1);
  EXPECT_EQ(Content(*frame).substr(9), payload);
}

}  // namespace
}  // namespace veld
