// The client watch: while a session thread makes the server link for a client that is
// logging on (connect, SOCKS exchange, TLS handshake, logon at the server), every wait of
// that thread on a server socket also watches the client's socket and the time left, so
// that a client that gives up, or a server that never answers, ends the attempt at once
// instead of holding the thread and its descriptors. A ScopedClientWatch sets the watch
// for the calling thread only; it is per thread, so any number of sessions watch their
// own clients at once. Threads without a watch wait as before.
#pragma once

#include <poll.h>

#include <chrono>

namespace veld {

class ScopedClientWatch {
 public:
  // Watches `client_fd` (a connected socket; -1 watches only the deadline) until
  // `deadline` on the calling thread. Watches do not nest: the previous one is restored
  // on destruction.
  ScopedClientWatch(int client_fd, std::chrono::steady_clock::time_point deadline);
  ~ScopedClientWatch();
  ScopedClientWatch(const ScopedClientWatch&) = delete;
  ScopedClientWatch& operator=(const ScopedClientWatch&) = delete;

 private:
  int previous_fd_;
  std::chrono::steady_clock::time_point previous_deadline_;
  bool previous_active_;
};

// Why a watched attempt must end: the client closed its connection (or it failed), or the
// deadline passed. kNone without a watch.
enum class WatchEnd { kNone, kClientGone, kTimedOut };

// ClientWatchEnded: looks at the calling thread's watch now, without waiting.
WatchEnd ClientWatchEnded();

// WatchedPoll: poll(2) on `fds` for at most `timeout_ms` (-1: no limit of its own), with
// the calling thread's watched client added (hang-up only, so a client's unread bytes do
// not wake it) and the wait cut at the deadline. Returns poll's result over `fds`, or -2
// when the watch ended (the caller gives up; ClientWatchEnded tells why).
int WatchedPoll(pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace veld
