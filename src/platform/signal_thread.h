// Stop signals (SIGTERM, SIGINT) handled on a dedicated thread with sigwait, never by
// work inside a signal handler. BlockStopSignals() must run in main before any other
// thread starts, so that every thread inherits the blocked mask and only the signal
// thread receives them. A SignalThread is owned by the thread that made it.
#pragma once

#include <functional>
#include <thread>

namespace veld::platform {

// Blocks SIGTERM, SIGINT and the internal wake-up signal in the calling thread (and in
// the threads it starts afterwards). Call once, early in main.
void BlockStopSignals();

class SignalThread final {
 public:
  // Starts the thread; `on_signal` runs on it with the signal number for each SIGTERM
  // or SIGINT received.
  explicit SignalThread(std::function<void(int)> on_signal);
  // Stops and joins the thread.
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  void Run();

  std::function<void(int)> on_signal_;
  std::thread thread_;
};

}  // namespace veld::platform
