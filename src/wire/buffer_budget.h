// BufferBudget: how much frame content the message buffers of all sessions keep in
// memory. A buffer holds its content in memory when it is no larger than the frame limit
// and the total over all buffers stays within the total limit; otherwise the content goes
// to an anonymous temporary file, so many sessions sending large frames at once cannot
// exhaust the gateway's memory. The gateway owns one budget, sets its limits at start-up
// before any session starts, and every session thread takes from it and gives back.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace veld {

class BufferBudget final {
 public:
  BufferBudget() = default;
  BufferBudget(int64_t frame_limit, int64_t total_limit) { SetLimits(frame_limit, total_limit); }
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Start-up only (before buffers take from the budget).
  void SetLimits(int64_t frame_limit, int64_t total_limit) {
    frame_limit_.store(frame_limit < 0 ? 0 : frame_limit, std::memory_order_relaxed);
    total_limit_.store(total_limit < 0 ? 0 : total_limit, std::memory_order_relaxed);
  }

  // Take: counts `bytes` as held in memory and returns true when they fit both limits;
  // false (nothing counted) when the content must go to a file. Any thread.
  bool Take(int64_t bytes) {
    if (bytes < 0 || bytes > frame_limit_.load(std::memory_order_relaxed)) return false;
    const int64_t total = total_limit_.load(std::memory_order_relaxed);
    int64_t used = in_use_.load(std::memory_order_relaxed);
    do {
      if (used > total - bytes) return false;
    } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  // Give: returns what a Take counted. Any thread.
  void Give(int64_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

  int64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  int64_t frame_limit() const { return frame_limit_.load(std::memory_order_relaxed); }
  int64_t total_limit() const { return total_limit_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> in_use_{0};
  // Until SetLimits: what buffers without a budget keep in memory (below 2 MiB).
  std::atomic<int64_t> frame_limit_{0x1FFFFF};
  std::atomic<int64_t> total_limit_{std::numeric_limits<int64_t>::max()};
};

}  // namespace veld
