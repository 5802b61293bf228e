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
  // The local calendar time of Now().
  struct tm LocalNow() const;
};

// The system clock (time(), localtime_r).
std::unique_ptr<Clock> NewSystemClock();

}  // namespace veld::platform
