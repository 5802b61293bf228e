/*
 * Wraps a non-blocking eventfd as a manual-reset event. Set adds to the counter and Reset drains
 * it with one read. Every wait goes through WaitForAny's poll, so Wait and IsSet only test
 * readability and never clear the signal.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace veld::platform {

Event::Event() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

void Event::Set() {
  uint64_t one = 1;
  // Only EINTR is retried; any other write failure is dropped.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Reset() {
  uint64_t value = 0;
  // One read returns and zeroes the whole counter, however many Set calls came first; on an unset
  // event it fails with EAGAIN, which ends the loop.
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// A zero timeout makes poll return at once.
bool Event::IsSet() const { return Wait(0); }

bool Event::Wait(int timeout_ms) const { return WaitForAny(&fd_, 1, timeout_ms) == 0; }

int WaitForAny(const int* fds, int count, int timeout_ms) {
  std::vector<pollfd> set(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) set[static_cast<size_t>(i)] = pollfd{fds[i], POLLIN, 0};
  for (;;) {
    int rc = poll(set.data(), set.size(), timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -2;
    if (rc == 0) return -1;
    for (int i = 0; i < count; ++i) {
      // Any returned event, POLLERR or POLLHUP included, counts as ready here.
      if (set[static_cast<size_t>(i)].revents != 0) return i;
    }
    return -1;
  }
}

}  // namespace veld::platform
