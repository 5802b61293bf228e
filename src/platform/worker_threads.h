// WorkerThreads: every thread the gateway starts for a connection or a timer, kept so
// that shutdown can join them all before the shared state they use is released.
// Finished threads are joined as new ones start. Safe for concurrent use.
// Each thread gets a stack of kWorkerStackSize bytes instead of the process default
// (8 MiB of address space each), so thousands of sessions fit the address space and
// the kernel's limits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace veld::platform {

// The stack of a worker thread. The deepest path of a session thread stays well below
// 64 KiB: the connection to the server (a 12 KiB frame with its settings copy and random
// engine), the logon check (5 KiB), the TLS handshake with its certificate checks,
// signing and the log line formatting; no frame of the gateway's own takes more than
// 16 KiB. The rest is headroom. Sanitizer builds enlarge every frame and get four times
// as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kWorkerStackSize = size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr size_t kWorkerStackSize = size_t{1} << 20;
#else
inline constexpr size_t kWorkerStackSize = size_t{256} << 10;
#endif
#else
inline constexpr size_t kWorkerStackSize = size_t{256} << 10;
#endif

class WorkerThreads final {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { JoinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts `work` on a new thread with a stack of kWorkerStackSize bytes. Returns false
  // when the thread cannot be started.
  bool Start(std::function<void()> work);

  // Joins every thread started so far. Must not be called from a worker thread.
  void JoinAll();

  // Number of threads that have not finished yet.
  int running() const;

 private:
  struct Worker {
    pthread_t thread{};
    bool joinable = false;
    std::atomic<bool> done{false};
    std::function<void()> work;
  };
  static void* Run(void* worker);
  void ReapFinished();  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
};

// ReleaseIdleStack: gives the pages of the calling thread's stack below the current
// frame (less a page kept for the red zone and the next calls) back to the system; they
// read as zeros when touched again. A thread calls it when it leaves a deep path (a TLS
// handshake) for a long wait, so the wait holds only the stack it still uses. Returns
// the bytes released (0 when the stack bounds are not known).
size_t ReleaseIdleStack();

}  // namespace veld::platform
