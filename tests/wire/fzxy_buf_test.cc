#include "wire/fzxy_buf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/transport_fixture.h"

namespace veld {
namespace {

using FzxyBufTest = testing::TransportTest;

// Without a budget the file begins at 2 MiB; the file has no name in the folder at any
// time, so nothing is left there whatever happens to the process.
TEST_F(FzxyBufTest, TwoMebibytesIsWhereTheAnonymousFileBegins) {
  FzxyBuf buffer(log());
  buffer.Init(temp_dir());

  ASSERT_EQ(buffer.SetSize(0x1FFFFF), 0x1FFFFF);
  EXPECT_TRUE(buffer.in_memory());
  ASSERT_NE(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetData()[0x1FFFFE], 0);  // zeroed
  EXPECT_EQ(buffer.file_path(), "");

  ASSERT_EQ(buffer.SetSize(0x200000), 0x200000);
  EXPECT_FALSE(buffer.in_memory());
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_NE(buffer.file_path(), "");
  const std::string tail = Payload(16, 4);
  ASSERT_EQ(buffer.MemcpyToFzxy(0x200000 - 16, tail.data(), 16), 16);
  EXPECT_TRUE(TempFiles().empty());

  EXPECT_EQ(buffer.Clear(), 1);
  EXPECT_EQ(buffer.GetSize(), 0);
  EXPECT_EQ(buffer.file_path(), "");
  ASSERT_EQ(buffer.SetSize(10), 10);
  EXPECT_TRUE(buffer.in_memory());
}

// With a budget: a frame stays in memory up to the frame limit while the total allows;
// beyond either it goes to a file. What a buffer took is given back when its content goes,
// and travels with the content on Swap.
TEST_F(FzxyBufTest, BudgetKeepsFramesInMemoryWithinBothLimits) {
  BufferBudget budget(4000, 6000);
  auto make = [&] {
    auto b = std::make_unique<FzxyBuf>(log());
    b->Init(temp_dir(), &budget);
    return b;
  };
  auto a = make();
  auto b = make();
  auto c = make();
  ASSERT_EQ(a->SetSize(4000), 4000);  // at the frame limit: memory
  EXPECT_TRUE(a->in_memory());
  ASSERT_EQ(b->SetSize(4001), 4001);  // above it: file
  EXPECT_FALSE(b->in_memory());
  ASSERT_EQ(c->SetSize(2500), 2500);  // 4000 + 2500 > 6000: file
  EXPECT_FALSE(c->in_memory());
  EXPECT_EQ(budget.in_use(), 4000);
  ASSERT_EQ(c->SetSize(2000), 2000);  // 6000 exactly: memory
  EXPECT_TRUE(c->in_memory());
  EXPECT_EQ(budget.in_use(), 6000);

  FzxyBuf spare(log());
  spare.InitLike(*a);
  ASSERT_EQ(spare.SetSize(100), 100);  // the budget is full: a file even for 100 bytes
  EXPECT_FALSE(spare.in_memory());
  a->Swap(spare);  // a now holds the file, spare the 4000 bytes
  a.reset();
  EXPECT_EQ(budget.in_use(), 6000);
  ASSERT_EQ(spare.Truncate(1000), 1000);  // what was taken is given back whole later
  spare.Clear();
  c.reset();
  b.reset();
  EXPECT_EQ(budget.in_use(), 0);
  EXPECT_TRUE(TempFiles().empty());
}

// Files an older version left under names are removed at start-up; others stay.
TEST_F(FzxyBufTest, StaleBufferFilesAreRemoved) {
  const std::vector<std::string> stale = {"fzxyA1b2C3.tmp", "FzxyQwErTy.tmp", "fzxyA1b2C3.tmp.sig",
                                          "veldtmpAbCdEf"};
  const std::vector<std::string> kept = {"notes.txt", "fzxy.log", "address.conf"};
  for (const auto& name : stale) testing::WriteFile(temp_dir() + name, "secret");
  for (const auto& name : kept) testing::WriteFile(temp_dir() + name, "keep");
  EXPECT_EQ(RemoveStaleBufferFiles(temp_dir()), static_cast<int>(stale.size()));
  std::vector<std::string> left = TempFiles();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(RemoveStaleBufferFiles(temp_dir() + "missing/"), 0);
}

TEST_F(FzxyBufTest, BothModesCopyInAndOutAtExplicitOffsets) {
  for (int64_t size : {int64_t{5000}, int64_t{0x280000}}) {
    SCOPED_TRACE(size);
    FzxyBuf buffer(log());
    buffer.Init(temp_dir());
    ASSERT_EQ(buffer.SetSize(size), size);
    const std::string head = Payload(100, 1), tail = Payload(300, 2), middle = Payload(1000, 3);
    // Out of order: the tail first, then the head, then the middle.
    EXPECT_EQ(buffer.MemcpyToFzxy(size - 300, tail.data(), 300), 300);
    EXPECT_EQ(buffer.MemcpyToFzxy(0, head.data(), 100), 100);
    EXPECT_EQ(buffer.MemcpyToFzxy(100, middle.data(), 1000), 1000);

    std::string out(300, '\0');
    EXPECT_EQ(buffer.FzxyToMemcpy(out.data(), size - 300, 300), 300);
    EXPECT_EQ(out, tail);
    out.assign(1100, '\0');
    EXPECT_EQ(buffer.FzxyToMemcpy(out.data(), 0, 1100), 1100);
    EXPECT_EQ(out, head + middle);
  }
}

TEST_F(FzxyBufTest, RefusesBadArgumentsAndRangesOutsideTheBuffer) {
  FzxyBuf uninitialised(log());
  char byte = 'x';
  EXPECT_EQ(uninitialised.SetSize(10), -1);
  EXPECT_EQ(uninitialised.MemcpyToFzxy(0, &byte, 1), -1);
  EXPECT_EQ(uninitialised.Clear(), -1);

  for (int64_t size : {int64_t{64}, int64_t{0x200000}}) {
    SCOPED_TRACE(size);
    FzxyBuf buffer(log());
    buffer.Init(temp_dir());
    EXPECT_EQ(buffer.SetSize(-1), -1);
    EXPECT_EQ(buffer.GetSize(), 0);
    ASSERT_EQ(buffer.SetSize(size), size);
    std::string data(16, 'd');
    std::string out(32, '\0');
    EXPECT_EQ(buffer.MemcpyToFzxy(0, data.data(), -1), -1);
    EXPECT_EQ(buffer.MemcpyToFzxy(-1, data.data(), 1), -1);
    EXPECT_EQ(buffer.MemcpyToFzxy(size - 15, data.data(), 16), -1);
    EXPECT_EQ(buffer.MemcpyToFzxy(INT64_MAX, data.data(), 16), -1);  // no overflow
    EXPECT_EQ(buffer.FzxyToMemcpy(out.data(), -1, 1), -1);
    EXPECT_EQ(buffer.FzxyToMemcpy(out.data(), 0, -1), -1);
    ASSERT_EQ(buffer.MemcpyToFzxy(size - 16, data.data(), 16), 16);
    if (buffer.in_memory()) {
      EXPECT_EQ(buffer.FzxyToMemcpy(out.data(), size - 16, 17), -1);
    } else {
      // A file-mode read past the end is cut at the end.
      EXPECT_EQ(buffer.FzxyToMemcpy(out.data(), size - 16, 32), 16);
      EXPECT_EQ(out.substr(0, 16), data);
    }
  }
  EXPECT_TRUE(Logged("FzxyBuf:MemcpyToFzxy()  out of range:bufsize=64,offset=49,size=16\r\n"));
}

TEST_F(FzxyBufTest, FileModeReadOfUnwrittenBytesFails) {
  FzxyBuf buffer(log());
  buffer.Init(temp_dir());
  ASSERT_EQ(buffer.SetSize(0x200000), 0x200000);
  char out[8];
  EXPECT_EQ(buffer.FzxyToMemcpy(out, 0, 8), -1);
  EXPECT_TRUE(Logged("FzxyBuf:FzxyToMemcpy() read file error!fread() return 0"));
}

TEST_F(FzxyBufTest, MissingFolderFailsSetSizeWithTheFileName) {
  FzxyBuf buffer(log());
  buffer.Init(temp_dir() + "missing/");
  EXPECT_EQ(buffer.SetSize(0x200000), -1);
  EXPECT_EQ(buffer.GetSize(), 0);
  EXPECT_TRUE(Logged("FzxyBuf can not create file:"));
}

TEST_F(FzxyBufTest, FullDiskFailsTheWriteAndLeavesNoFile) {
  // A child process with a file-size limit of 3 MiB stands in for a full disk.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{3 << 20, 3 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    {
      FzxyBuf buffer(log());
      buffer.Init(temp_dir());
      const std::string piece(0x100000, 'p');
      if (buffer.SetSize(0x500000) != 0x500000) _exit(10);
      for (int64_t offset = 0; offset < 0x500000; offset += 0x100000) {
        int64_t rc = buffer.MemcpyToFzxy(offset, piece.data(), 0x100000);
        if (offset < (3 << 20) && rc != 0x100000) code = 11;
        if (offset >= (3 << 20) && rc != -1) code = 12;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(Logged("FzxyBuf:MemcpyToFzxy() fwrite() return -1;last error=27"));  // EFBIG
}

TEST_F(FzxyBufTest, SwapExchangesContentAndFiles) {
  auto a = NewBuffer();
  auto b = NewBuffer();
  Fill(*a, "memory");
  ASSERT_EQ(b->SetSize(0x200000), 0x200000);
  const std::string file = b->file_path();
  a->Swap(*b);
  EXPECT_EQ(a->file_path(), file);
  EXPECT_FALSE(a->in_memory());
  EXPECT_EQ(Content(*b), "memory");
  a.reset();
  EXPECT_TRUE(TempFiles().empty());
}

// A done frame above the keep limit is dropped in either mode (its file deleted); one at
// or below it keeps its bytes, and the buffer takes the next frame as usual.
TEST_F(FzxyBufTest, ReleaseIfLargeDropsOnlyFramesAboveTheKeepLimit) {
  FzxyBuf unready(log());
  EXPECT_EQ(unready.ReleaseIfLarge(), -1);

  const struct {
    int64_t size;
    bool dropped;
  } cases[] = {{0, false},
               {kFzxyKeepLimit, false},
               {kFzxyKeepLimit + 1, true},
               {kFzxyFileThreshold - 1, true},
               {kFzxyFileThreshold, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FzxyBuf buffer(log());
    buffer.Init(temp_dir());
    ASSERT_EQ(buffer.SetSize(c.size), c.size);
    const std::string tail = Payload(static_cast<size_t>(std::min<int64_t>(c.size, 64)), 7);
    ASSERT_EQ(buffer.MemcpyToFzxy(c.size - static_cast<int64_t>(tail.size()), tail.data(),
                                  static_cast<int64_t>(tail.size())),
              static_cast<int64_t>(tail.size()));

    EXPECT_EQ(buffer.ReleaseIfLarge(), c.dropped ? 1 : 0);
    EXPECT_TRUE(TempFiles().empty());
    if (c.dropped) {
      EXPECT_EQ(buffer.GetSize(), 0);
      EXPECT_TRUE(buffer.in_memory());
      EXPECT_EQ(buffer.GetData(), nullptr);
      EXPECT_EQ(buffer.file_path(), "");
    } else {
      ASSERT_EQ(buffer.GetSize(), c.size);
      std::string kept(tail.size(), '\0');
      EXPECT_EQ(buffer.FzxyToMemcpy(kept.data(), c.size - static_cast<int64_t>(tail.size()),
                                    static_cast<int64_t>(tail.size())),
                static_cast<int64_t>(tail.size()));
      EXPECT_EQ(kept, tail);
    }
    // The buffer is still ready for the next frame.
    ASSERT_EQ(buffer.SetSize(100), 100);
    EXPECT_EQ(buffer.MemcpyToFzxy(0, tail.data(), static_cast<int64_t>(tail.size())),
              static_cast<int64_t>(tail.size()));
  }
}

}  // namespace
}  // namespace veld
