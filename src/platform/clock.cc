#include "platform/clock.h"

namespace veld::platform {
namespace {

class SystemClock final : public Clock {
 public:
  time_t Now() const override { return time(nullptr); }
};

}  // namespace

struct tm Clock::LocalNow() const {
  time_t now = Now();
  struct tm local {};
  localtime_r(&now, &local);
  return local;
}

std::unique_ptr<Clock> NewSystemClock() { return std::make_unique<SystemClock>(); }

}  // namespace veld::platform
