// Event: a manual-reset event over an eventfd. Set() makes it signalled until Reset();
// its descriptor is readable while signalled, so it can stand in a poll() wait set
// beside sockets. Safe for concurrent use; the object owns its descriptor.
#pragma once

namespace veld::platform {

class Event final {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // True when the eventfd could be created.
  bool valid() const { return fd_ >= 0; }

  void Set();
  void Reset();
  bool IsSet() const;

  // Waits until the event is set or `timeout_ms` passed (-1: no limit).
  // Returns true when it is set.
  bool Wait(int timeout_ms) const;

  // For wait sets: readable while the event is set.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until one of `count` descriptors in `fds` is readable or `timeout_ms` passed
// (-1: no limit) and returns the LOWEST readable index, so the order of `fds` is the
// priority. Returns -1 on time-out and -2 on a poll error other than EINTR. Negative
// descriptors in `fds` are never ready.
int WaitForAny(const int* fds, int count, int timeout_ms);

}  // namespace veld::platform
