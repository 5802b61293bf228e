/*
 * Runs a thread that takes the stop signals with sigwait and passes each to the callback. The
 * destructor ends it by sending the wake signal to that thread.
 */
#include "platform/signal_thread.h"

#include <pthread.h>
#include <signal.h>

namespace veld::platform {
namespace {

// Sent by the destructor to wake the thread out of sigwait.
constexpr int kWakeSignal = SIGUSR2;

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalThread::SignalThread(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  // Blocked before the thread starts, so the new thread inherits the mask and its sigwait can take
  // these signals.
  BlockStopSignals();
  thread_ = std::thread([this] { Run(); });
}

SignalThread::~SignalThread() {
  pthread_kill(thread_.native_handle(), kWakeSignal);
  thread_.join();
}

void SignalThread::Run() {
  sigset_t set = StopSignalSet();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    // The wake signal ends the loop without reaching on_signal_.
    if (signal_number == kWakeSignal) return;
    on_signal_(signal_number);
  }
}

}  // namespace veld::platform
