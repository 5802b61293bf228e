#include "services/session_buffers.h"

#include <gtest/gtest.h>

#include <string>

#include "services/session_record.h"
#include "support/transport_fixture.h"
#include "wire/fzxy_buf.h"

namespace veld {
namespace {

using SessionBuffersTest = testing::TransportTest;

// Every buffer holds a large frame; the ones whose frame is still arriving keep theirs
// whole (dropping it would lose the bytes already received), every other one is freed.
TEST_F(SessionBuffersTest, FramesStillArrivingStayAndDoneFramesGo) {
  const int64_t large = kFzxyKeepLimit + 1;
  const struct {
    int32_t des_in_progress;
    int32_t ssl_in_progress;
    int released;
  } cases[] = {{0, 0, 6}, {1, 0, 4}, {0, 1, 5}, {1, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.des_in_progress << c.ssl_in_progress);
    SessionRecord s;
    s.DesInBuf = NewBuffer();
    s.DesOutBuf = NewBuffer();
    s.SslInBuf = NewBuffer();
    s.SslOutBuf = NewBuffer();
    const std::string part = Payload(1000, 3);
    for (auto* buffer : {&s.DesInBuf, &s.DesOutBuf, &s.SslInBuf, &s.SslOutBuf}) {
      ASSERT_EQ((*buffer)->SetSize(large), large);
      ASSERT_EQ((*buffer)->MemcpyToFzxy(0, part.data(), 1000), 1000);
    }
    // The staging area holds part of the client frame while it arrives.
    ASSERT_NE(s.link_cipher.in.Get(large), nullptr);
    ASSERT_NE(s.link_cipher.out.Get(large), nullptr);
    ASSERT_NE(s.scratch.Get(kFzxyKeepLimit), nullptr);  // small: stays
    s.des_in_progress = c.des_in_progress;
    s.ssl_in_progress = c.ssl_in_progress;

    EXPECT_EQ(ReleaseDoneFrames(s), c.released);
    EXPECT_EQ(s.link_cipher.in.size(), c.des_in_progress ? large : 0);
    EXPECT_EQ(s.link_cipher.out.size(), 0);
    EXPECT_EQ(s.scratch.size(), kFzxyKeepLimit);
    EXPECT_EQ(s.DesInBuf->GetSize(), c.des_in_progress ? large : 0);
    EXPECT_EQ(s.SslInBuf->GetSize(), c.ssl_in_progress ? large : 0);
    EXPECT_EQ(s.DesOutBuf->GetSize(), 0);
    EXPECT_EQ(s.SslOutBuf->GetSize(), 0);
    if (c.des_in_progress) {
      EXPECT_EQ(Content(*s.DesInBuf).substr(0, 1000), part);
    }
    if (c.ssl_in_progress) {
      EXPECT_EQ(Content(*s.SslInBuf).substr(0, 1000), part);
    }
  }
  // A record whose buffers were never made is left alone.
  SessionRecord empty;
  EXPECT_EQ(ReleaseDoneFrames(empty), 0);
}

}  // namespace
}  // namespace veld
