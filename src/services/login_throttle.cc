#include "services/login_throttle.h"

#include <algorithm>

#include "platform/clock.h"

namespace veld {

int LoginDelaySeconds(int failures, int limit) {
  if (limit < 1 || failures < limit) return 0;
  const int doublings = failures - limit;
  if (doublings >= 5) return kLoginDelayMaxSeconds;  // 2^5 is past the cap
  return std::min(1 << doublings, kLoginDelayMaxSeconds);
}

LoginThrottle::Entry* LoginThrottle::Current(const std::string& key, time_t now,
                                             int window_seconds) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  Entry& entry = found->second;
  if (now - entry.window_start >= window_seconds || now < entry.window_start) {
    entries_.erase(found);
    return nullptr;
  }
  return &entry;
}

LoginThrottle::Entry* LoginThrottle::Track(const std::string& key, time_t now, int window_seconds) {
  if (Entry* entry = Current(key, now, window_seconds)) return entry;
  if (entries_.size() >= kLoginThrottleEntriesMax) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = it->second;
      it = now - e.window_start >= window_seconds && e.in_flight == 0 ? entries_.erase(it)
                                                                      : std::next(it);
    }
    if (entries_.size() >= kLoginThrottleEntriesMax) return nullptr;
  }
  Entry& entry = entries_[key];
  entry = Entry{};
  entry.window_start = now;
  return &entry;
}

LoginThrottle::Verdict LoginThrottle::BeforeAttempt(const std::string& user,
                                                    const std::string& address, int limit,
                                                    int window_seconds) {
  const time_t now = clock_.Now();
  std::lock_guard<std::mutex> hold(lock_);
  Verdict verdict;
  Entry* delayed[2] = {nullptr, nullptr};
  time_t start = now;  // the attempt is checked after the later of both next free times
  int delay = 0;
  Entry* chosen = nullptr;
  int found = 0;
  for (const std::string& key : {"u:" + user, "a:" + address}) {
    Entry* entry = Track(key, now, window_seconds);
    if (entry == nullptr) continue;
    // Once a user or address has failed, its attempts still being checked count as
    // failures too (they may well be): a burst of guesses over many connections is
    // spaced like guesses one after another. Without a failure they do not count, so
    // many good logons at once from one address (a NAT, a terminal server) never wait.
    const int pending = entry->failures > 0 ? entry->in_flight : 0;
    const int seconds = LoginDelaySeconds(entry->failures + pending, limit);
    ++entry->in_flight;
    if (seconds == 0) continue;
    delayed[found++] = entry;
    start = std::max(start, entry->next_free);
    if (seconds > delay) {
      delay = seconds;
      verdict.failures = entry->failures;
      chosen = entry;
    }
  }
  if (chosen == nullptr) return verdict;
  const time_t checked_at = start + delay;
  if (checked_at - now > window_seconds) {
    verdict.refuse = true;
    verdict.failures = chosen->failures;
    return verdict;
  }
  for (int i = 0; i < found; ++i) delayed[i]->next_free = checked_at;
  verdict.delay_seconds = static_cast<int>(checked_at - now);
  if (!chosen->logged) {
    chosen->logged = true;
    verdict.log = true;
  }
  return verdict;
}

void LoginThrottle::Failed(const std::string& user, const std::string& address,
                           int window_seconds) {
  const time_t now = clock_.Now();
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& key : {"u:" + user, "a:" + address}) {
    if (Entry* entry = Track(key, now, window_seconds)) ++entry->failures;
  }
}

void LoginThrottle::Ended(const std::string& user, const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& key : {"u:" + user, "a:" + address}) {
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.in_flight > 0) --found->second.in_flight;
  }
}

void LoginThrottle::Succeeded(const std::string& user) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase("u:" + user);
}

}  // namespace veld
