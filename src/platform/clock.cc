#include "platform/clock.h"

namespace veld::platform {
namespace {

class SystemClock final : public Clock {
 public:
  time_t Now() const override { return time(nullptr); }
};

}  // namespace

struct tm LocalTime(time_t t) {
  struct MinuteCache {
    time_t start = 0;  // the first second of the cached minute
    bool valid = false;
    struct tm calendar {};  // its local calendar form, seconds 0
  };
  thread_local MinuteCache cache;
  if (!cache.valid || t < cache.start || t - cache.start >= 60) {
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return local;
    if (local.tm_sec < 0 || local.tm_sec > 59) return local;  // not a plain minute: uncached
    cache.calendar = local;
    cache.calendar.tm_sec = 0;
    cache.start = t - local.tm_sec;
    cache.valid = true;
    return local;
  }
  struct tm local = cache.calendar;
  local.tm_sec = static_cast<int>(t - cache.start);
  return local;
}

struct tm Clock::LocalNow() const {
  return LocalTime(Now());
}

std::unique_ptr<Clock> NewSystemClock() { return std::make_unique<SystemClock>(); }

}  // namespace veld::platform
