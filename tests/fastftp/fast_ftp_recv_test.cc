// Reading server frames on the fast-FTP link, with a socket pair standing in for the
// server: frames in every packing and in pieces, frames larger than the 2 MiB work area,
// small pieces that must not slow the read down, and the server faults that end the
// session (a prefix announcing too much, a close mid-frame, silence mid-prefix, data that
// does not expand).
#include "fastftp/fast_ftp_recv.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fast_ftp_test_frames.h"
#include "platform/socket.h"
#include "support/transport_fixture.h"
#include "wire/frame_prefix.h"

namespace veld::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

class FastFtpRecvTest : public TransportTest {
 protected:
  FastFtpRecvTest() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    gate_end_ = platform::UniqueFd(fds[0]);
    server_end_ = platform::UniqueFd(fds[1]);
    platform::SetNonBlocking(gate_end_.get(), true);
    in_ = NewBuffer();
  }
  ~FastFtpRecvTest() override {
    if (writer_.joinable()) writer_.join();
  }

  // Sends `bytes` from the server's end on a thread of its own (frames above the socket
  // buffer would block the test thread), then closes that end when `close_after`.
  void ServerSends(std::string bytes, bool close_after = false) {
    writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
      size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t n = send(server_end_.get(), bytes.data() + at, bytes.size() - at, 0);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      if (close_after) server_end_.Reset();
    });
  }

  int Recv(SslHead* plain = nullptr) {
    SslHead head{};
    const int rc = FastFtpRecvFrame(gateway_, gate_end_.get(), *in_, plain ? plain : &head);
    if (writer_.joinable()) writer_.join();
    return rc;
  }

  platform::UniqueFd gate_end_;
  platform::UniqueFd server_end_;
  std::unique_ptr<FzxyBuf> in_;
  std::thread writer_;
};

TEST_F(FastFtpRecvTest, FramesOfEveryPackingAndSizeArriveWholeAndExpanded) {
  struct Case {
    const char* name;
    size_t size;  // payload bytes, MSGTYPE included
    char zip;     // ZipFlag TransToKestra chooses for it
  };
  // Plain, zlib and gzip by size; the gzip ones on both sides of the 2 MiB work area and of
  // the file-mode threshold of the buffer.
  const Case cases[] = {{"plain", 300, '0'},
                        {"zlib", 9000, '1'},
                        {"gzip", 100000, '2'},
                        {"gzip_two_pieces", (2u << 20) + 17, '2'},
                        {"gzip_several_pieces", (5u << 20) + 3, '2'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = "41" + Pattern(c.size - 2, static_cast<unsigned>(c.size));
    const std::string frame = PackedServerFrame(log(), temp_dir(), payload);
    ASSERT_FALSE(frame.empty());
    ASSERT_EQ(frame[4], c.zip);
    ServerSends(frame);
    SslHead plain{};
    ASSERT_EQ(Recv(&plain), 1) << LogText();
    EXPECT_EQ(WireSize32(plain.PkgSize), payload.size());
    EXPECT_EQ(WireSize32(plain.OrgSize), payload.size());
    const std::string content = Content(*in_);
    ASSERT_EQ(content.size(), payload.size() + kSslHeadLen);
    EXPECT_TRUE(content.compare(kSslHeadLen, std::string::npos, payload) == 0);
  }
  // Nothing of the expansion is left behind.
  in_->Clear();
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

// Each piece is sent only once the gateway has taken the one before, so every piece is a
// receive of its own: a pause after each receive would show as seconds.
TEST_F(FastFtpRecvTest, SmallPiecesAreReadOnAsTheyArrive) {
  constexpr int kPieces = 300;
  const std::string payload = "41" + Pattern(kPieces * 40 - 2);
  const std::string frame = ServerFrame(payload);
  const int gate_fd = gate_end_.get();
  writer_ = std::thread([this, frame, gate_fd] {
    const size_t piece = (frame.size() + kPieces - 1) / kPieces;
    for (size_t at = 0; at < frame.size(); at += piece) {
      const size_t len = std::min(piece, frame.size() - at);
      if (send(server_end_.get(), frame.data() + at, len, 0) != static_cast<ssize_t>(len)) return;
      int unread = 1;
      while (ioctl(gate_fd, FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
    }
  });
  const auto start = SteadyClock::now();
  SslHead plain{};
  ASSERT_EQ(FastFtpRecvFrame(gateway_, gate_end_.get(), *in_, &plain), 1) << LogText();
  const auto elapsed = SteadyClock::now() - start;
  writer_.join();
  EXPECT_TRUE(Content(*in_).compare(kSslHeadLen, std::string::npos, payload) == 0);
  // 300 receives with 100 ms after each would take 30 seconds.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(FastFtpRecvTest, ServerFaultsEndTheReadWithTheirLogLine) {
  struct Case {
    const char* name;
    std::string bytes;  // sent, then the server's end is closed
    const char* log_line;
  };
  gateway_.GateConfig.MaxFrameSize = 1u << 20;
  const std::string frame = ServerFrame("41" + Pattern(5000));
  const Case cases[] = {
      {"announces_more_than_allowed", ServerPrefix((1u << 20) + 1, '0', (1u << 20) + 1),
       "communication:faster ftp PkgSize=1048577 OrgSize=1048577 > MaxFrameSize=1048576"},
      {"announces_a_negative_size", ServerPrefix(0xfffffff0u, '0', 16),
       "communication:faster ftp PkgSize=4294967280 OrgSize=16 > MaxFrameSize=1048576"},
      {"expands_beyond_the_limit", ServerPrefix(10, '1', (1u << 20) + 1) + "0123456789",
       "OrgSize=1048577 > MaxFrameSize"},
      {"closes_inside_the_prefix", frame.substr(0, 5),
       "faster ftp socket recv ret=0 err!=WOULDBLOCK!"},
      {"closes_inside_the_payload", frame.substr(0, 3000), "faster ftp socket recv ret=0 err=0!"},
      {"does_not_expand", ServerPrefix(10, '1', 200) + "not zlib..",
       "communication:faster ftp recv error,frame not expanded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    gate_end_ = platform::UniqueFd(fds[0]);
    server_end_ = platform::UniqueFd(fds[1]);
    platform::SetNonBlocking(gate_end_.get(), true);
    ServerSends(c.bytes, true);
    const auto start = SteadyClock::now();
    EXPECT_EQ(Recv(), 0);
    // At once: none of them waits for the 10-second limit.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(Logged(c.log_line)) << LogText();
    // Nothing of a refused size was allocated.
    EXPECT_LE(in_->GetSize(), static_cast<int64_t>(frame.size()));
  }
}

TEST_F(FastFtpRecvTest, ServerSilentInsideThePrefixEndsAfterTheWait) {
  ServerSends(ServerFrame("41" + Pattern(200)).substr(0, 5));
  const auto start = SteadyClock::now();
  EXPECT_EQ(Recv(), 0);
  const auto waited = SteadyClock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kFastFtpRecvWaitMs - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(kFastFtpRecvWaitMs + 5000));
  EXPECT_TRUE(Logged("communication:faster ftp sock recv ret=-1:err=0")) << LogText();
}

TEST_F(FastFtpRecvTest, RecvWithoutASocketFails) {
  char byte = 0;
  gateway_.tLastActive = 0;
  EXPECT_EQ(FastFtpRecv(gateway_, -1, &byte, 1, 0), -1);
  EXPECT_NE(gateway_.tLastActive.load(), 0);
}

}  // namespace
}  // namespace veld::testing
