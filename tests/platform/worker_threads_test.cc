#include "platform/worker_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <latch>
#include <vector>

namespace veld::platform {
namespace {

// The calling thread's stack: its lowest address and size.
struct StackBounds {
  uintptr_t low = 0;
  size_t size = 0;
};

StackBounds CurrentStack() {
  StackBounds bounds;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* low = nullptr;
  if (pthread_attr_getstack(&attr, &low, &bounds.size) != 0) bounds.size = 0;
  pthread_attr_destroy(&attr);
  bounds.low = reinterpret_cast<uintptr_t>(low);
  return bounds;
}

// How many pages of [from, to) are resident.
size_t ResidentPages(uintptr_t from, uintptr_t to) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  from &= ~(page - 1);
  std::vector<unsigned char> map((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, map.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  for (unsigned char m : map) count += m & 1;
  return count;
}

// Fills `bytes` of stack below the caller with a pattern and checks it reads back; the
// frame is gone when it returns, its pages stay resident. Not inlined, so the array
// really is below the caller's frame.
__attribute__((noinline)) bool UseStack(size_t bytes, uintptr_t* lowest) {
  auto* area = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
  for (size_t i = 0; i < bytes; ++i) area[i] = static_cast<unsigned char>(i * 7);
  bool same = true;
  for (size_t i = 0; i < bytes; ++i) same = same && area[i] == static_cast<unsigned char>(i * 7);
  *lowest = reinterpret_cast<uintptr_t>(area);
  return same;
}

TEST(WorkerThreadsTest, ThreadsGetTheSetStackAndAreJoined) {
  WorkerThreads workers;
  constexpr int kThreads = 8;
  std::latch release(1);
  std::atomic<int> finished{0};
  std::vector<size_t> sizes(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(workers.Start([&, i] {
      sizes[static_cast<size_t>(i)] = CurrentStack().size;
      release.wait();
      uintptr_t lowest = 0;
      // Half the stack in one frame: more than any session path uses, well within it.
      if (UseStack(kWorkerStackSize / 2, &lowest)) ++finished;
    }));
  }
  EXPECT_EQ(workers.running(), kThreads);
  release.count_down();
  workers.JoinAll();
  EXPECT_EQ(workers.running(), 0);
  EXPECT_EQ(finished.load(), kThreads);
  for (size_t size : sizes) {
    // glibc may round up to whole pages and add its own guard; never the 8 MiB default.
    EXPECT_GE(size, kWorkerStackSize);
    EXPECT_LT(size, kWorkerStackSize + 64 * 1024);
  }
}

// After a deep call the pages it touched stay resident until ReleaseIdleStack gives them
// back; the thread then runs on as before, the released pages reading as fresh memory.
TEST(WorkerThreadsTest, ReleaseIdleStackGivesBackThePagesOfFinishedDeepCalls) {
  WorkerThreads workers;
  size_t resident_before = 0, resident_after = 0, released = 0;
  bool deep_ok = false, again_ok = false;
  ASSERT_TRUE(workers.Start([&] {
    uintptr_t lowest = 0;
    deep_ok = UseStack(96 * 1024, &lowest);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The part of the stack the deep call used, short of this frame's own pages.
    const uintptr_t top = here - 16 * 1024;
    resident_before = ResidentPages(lowest, top);
    released = ReleaseIdleStack();
    resident_after = ResidentPages(lowest, top);
    again_ok = UseStack(96 * 1024, &lowest);
  }));
  workers.JoinAll();
  EXPECT_TRUE(deep_ok);
  EXPECT_TRUE(again_ok);
  EXPECT_GE(resident_before, 16u);  // about 80 KiB of touched pages
  EXPECT_EQ(resident_after, 0u);
  EXPECT_GE(released, 80u * 1024);
}

}  // namespace
}  // namespace veld::platform
