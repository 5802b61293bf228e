#include "platform/worker_threads.h"

#include "platform/crash_handler.h"

#include <system_error>

namespace veld::platform {

bool WorkerThreads::Start(std::function<void()> work) {
  std::lock_guard<std::mutex> guard(mutex_);
  ReapFinished();
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  try {
    worker->thread = std::thread([raw, work = std::move(work)] {
      ThreadCrashStack crash_stack;  // a stack overflow on this thread is still reported
      work();
      raw->done = true;
    });
  } catch (const std::system_error&) {
    return false;
  }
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
    if (worker->thread.joinable()) worker->thread.join();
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
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace veld::platform
