// The signals the gateway acts on (SIGTERM and SIGINT stop it, SIGHUP reloads, SIGUSR1
// reports) handled on a dedicated thread with sigwait, never by work inside a signal
// handler. BlockStopSignals() must run in main before any other thread starts, so that
// every thread inherits the blocked mask and only the signal thread receives them. A
// SignalThread is owned by the thread that made it.
#pragma once

#include <functional>
#include <thread>

namespace veld::platform {

// Blocks SIGTERM, SIGINT, SIGHUP, SIGUSR1 and the internal wake-up signal in the calling
// thread (and in the threads it starts afterwards), so none of them ends the process
// before the signal thread runs. Call once, early in main.
void BlockStopSignals();

class SignalThread final {
 public:
  // Starts the thread; `on_signal` runs on it with the signal number for each SIGTERM,
  // SIGINT, SIGHUP or SIGUSR1 received, one at a time in the order they are taken.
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
