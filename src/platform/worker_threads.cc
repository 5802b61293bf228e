#include "platform/worker_threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/crash_handler.h"

namespace veld::platform {

void* WorkerThreads::Run(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  {
    ThreadCrashStack crash_stack;  // a stack overflow on this thread is still reported
    worker->work();
    worker->work = nullptr;  // what the work captured goes on this thread
  }
  worker->done = true;
  return nullptr;
}

bool WorkerThreads::Start(std::function<void()> work) {
  std::lock_guard<std::mutex> guard(mutex_);
  ReapFinished();
  auto worker = std::make_unique<Worker>();
  worker->work = std::move(work);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  int rc = pthread_attr_setstacksize(&attr, kWorkerStackSize);
  if (rc == 0) rc = pthread_create(&worker->thread, &attr, &WorkerThreads::Run, worker.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  worker->joinable = true;
  workers_.push_back(std::move(worker));
  return true;
}

void WorkerThreads::JoinAll() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    all.swap(workers_);
  }
  for (auto& worker : all) {
    if (worker->joinable) pthread_join(worker->thread, nullptr);
  }
}

int WorkerThreads::running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  int count = 0;
  for (const auto& worker : workers_) count += worker->done ? 0 : 1;
  return count;
}

void WorkerThreads::ReapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      pthread_join((*it)->thread, nullptr);
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ReleaseIdleStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || low == nullptr) return 0;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto bottom = reinterpret_cast<uintptr_t>(low);
  // The frame of this call, one page below for the red zone and madvise's own frame.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here < bottom + 2 * page || here > bottom + size) return 0;
  const uintptr_t end = (here & ~(page - 1)) - page;
  // The lowest page is left alone: it may be the guard of a stack the caller supplied.
  const uintptr_t start = bottom + page;
  if (end <= start) return 0;
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) return 0;
  return end - start;
}

}  // namespace veld::platform
