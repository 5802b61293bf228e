// WorkerThreads: every thread the gateway starts for a connection or a timer, kept so
// that shutdown can join them all before the shared state they use is released.
// Finished threads are joined as new ones start. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace veld::platform {

class WorkerThreads final {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { JoinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts `work` on a new thread. Returns false when the thread cannot be started.
  bool Start(std::function<void()> work);

  // Joins every thread started so far. Must not be called from a worker thread.
  void JoinAll();

  // Number of threads that have not finished yet.
  int running() const;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void ReapFinished();  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
};

}  // namespace veld::platform
