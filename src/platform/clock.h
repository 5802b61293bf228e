// The clock: current time in seconds and its local calendar form. Real and fake
// implementations; the fake lets tests cross midnight. Safe for concurrent use.
#pragma once

#include <ctime>
#include <memory>

namespace veld::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970.
  virtual time_t Now() const = 0;
  // The local calendar time of Now() (LocalTime).
  struct tm LocalNow() const;
};

// LocalTime: the local calendar time of `t`, as localtime_r gives it. Each thread keeps
// the calendar form of the minute it last converted and counts the seconds within that
// minute itself, so localtime_r (and the time-zone lock it takes) runs once a minute per
// thread instead of once per call; every zone changes its offset on a minute boundary,
// so the date and the hour still change exactly at midnight and on every clock change.
struct tm LocalTime(time_t t);

// The system clock (time(), localtime_r).
std::unique_ptr<Clock> NewSystemClock();

}  // namespace veld::platform
