/*
 * Keeps one thread-local watch record, which ScopedClientWatch saves on construction and puts back
 * on destruction, so each scope affects only its own thread. ClientWatchEnded inspects the record
 * without blocking. WatchedPoll adds the watched client to the caller's poll set, cuts the wait at
 * the deadline and turns either ending into -2.
 */
#include "link/client_watch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace veld {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Watch {
  bool active = false;
  int client_fd = -1;
  SteadyClock::time_point deadline{};
};

thread_local Watch t_watch;

constexpr short kClientGone = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

bool ClientGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  // A zero timeout makes this a check rather than a wait; pending client data alone never counts.
  return poll(&p, 1, 0) > 0 && (p.revents & kClientGone) != 0;
}

}  // namespace

ScopedClientWatch::ScopedClientWatch(int client_fd, SteadyClock::time_point deadline)
    : previous_fd_(t_watch.client_fd),
      previous_deadline_(t_watch.deadline),
      previous_active_(t_watch.active) {
  t_watch = Watch{true, client_fd, deadline};
}

ScopedClientWatch::~ScopedClientWatch() {
  t_watch = Watch{previous_active_, previous_fd_, previous_deadline_};
}

WatchEnd ClientWatchEnded() {
  if (!t_watch.active) return WatchEnd::kNone;
  if (ClientGone(t_watch.client_fd)) return WatchEnd::kClientGone;
  if (SteadyClock::now() >= t_watch.deadline) return WatchEnd::kTimedOut;
  return WatchEnd::kNone;
}

int WatchedPoll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (!t_watch.active) return poll(fds, count, timeout_ms);
  constexpr nfds_t kMostFds = 8;
  // The local set has eight slots and one is kept for the client, so eight or more caller
  // descriptors fall back to an unwatched poll.
  if (count >= kMostFds) return poll(fds, count, timeout_ms);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(t_watch.deadline - SteadyClock::now());
  if (left.count() <= 0) return -2;
  // Rounded up, so the last wait does not wake a little before the deadline.
  const int until_deadline = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
  const int wait_ms = timeout_ms < 0 ? until_deadline : std::min(timeout_ms, until_deadline);
  pollfd set[kMostFds];
  std::copy(fds, fds + count, set);
  set[count] = pollfd{t_watch.client_fd, POLLRDHUP, 0};
  const int ready = poll(set, count + 1, wait_ms);
  if (ready < 0) return ready;
  std::copy(set, set + count, fds);
  if (t_watch.client_fd >= 0 && (set[count].revents & kClientGone) != 0) return -2;
  if (ready == 0 && SteadyClock::now() >= t_watch.deadline) return -2;
  return ready;
}

}  // namespace veld
