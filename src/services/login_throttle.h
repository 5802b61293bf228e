// The login throttle: counts failed logons per user and per peer address, and tells how
// long a further attempt of that user or from that address must wait before it is
// checked (1 s after the limit, doubling with each further failure, at most 30 s), so
// that guessing passwords costs time. Attempts that arrive together are spaced by that
// delay one after the other (each books the next free time of its user and address), and
// once a user or address has failed, its attempts still being checked count as failures
// until they end, so opening many connections at once does not multiply the rate of
// guesses, while good logons at once from one address never wait; an attempt that would have
// to wait longer than the window is refused without a check. The Gateway owns one;
// session threads call it concurrently. Its lock is held only while the table is read or changed,
// never while an attempt waits (the session's own thread waits, see CheckClientPassword).
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace veld {

namespace platform {
class Clock;
}

inline constexpr int kLoginDelayMaxSeconds = 30;
// The most users and addresses the table tracks; past it expired entries are dropped
// and, while it is still full, new names are not tracked (those already in it are).
inline constexpr size_t kLoginThrottleEntriesMax = 100000;

class LoginThrottle {
 public:
  explicit LoginThrottle(const platform::Clock& clock) : clock_(clock) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  struct Verdict {
    int delay_seconds = 0;  // 0: check the attempt at once
    int failures = 0;       // failures of the user or address that set the delay
    bool log = false;       // the first delay of that user or address in its window
    bool refuse = false;    // too many attempts waiting already: refuse unchecked
  };

  // Before an attempt of `user` from `address` is checked: how long it waits. Once
  // `limit` failures within `window_seconds` are reached for the user or the address,
  // each attempt waits for the next free time of both and books the delay their failures
  // call for after it. A delay is marked for logging once per window of each. Once the
  // user or the address has a failure, the attempt counts as a further one of it until
  // Ended is called for it.
  Verdict BeforeAttempt(const std::string& user, const std::string& address, int limit,
                        int window_seconds);

  // A refused logon of `user` from `address`: counts for both.
  void Failed(const std::string& user, const std::string& address, int window_seconds);

  // A good logon of `user`: clears the user's count (the address's stays).
  void Succeeded(const std::string& user);

  // The attempt of `user` from `address` that BeforeAttempt counted is over (after
  // Failed or Succeeded, or without either when it ended otherwise).
  void Ended(const std::string& user, const std::string& address);

 private:
  struct Entry {
    time_t window_start = 0;
    int failures = 0;
    bool logged = false;
    time_t next_free = 0;  // when the next delayed attempt may be checked
    int in_flight = 0;     // attempts between BeforeAttempt and Ended
  };

  // The entry of `key` in force now, or null; an expired one is reset first.
  Entry* Current(const std::string& key, time_t now, int window_seconds);
  // The entry of `key` in force now, made when missing (null when the table is full).
  Entry* Track(const std::string& key, time_t now, int window_seconds);

  const platform::Clock& clock_;
  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;  // "u:" user or "a:" address
};

// LoginDelaySeconds: the wait after `failures` failures with the limit `limit`: 0 below
// the limit, then 1, 2, 4, ... seconds, at most kLoginDelayMaxSeconds.
int LoginDelaySeconds(int failures, int limit);

}  // namespace veld
