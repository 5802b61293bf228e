#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace veld::platform {
namespace {

// Sets TZ for the test's length and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string Show(const struct tm& t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d",
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday,
           t.tm_yday, t.tm_isdst);
  return text;
}

// LocalTime keeps a minute per thread; whatever order the times come in, every answer
// must be localtime_r's, across midnight, a year's end and the clock changes of zones
// with whole-hour, half-hour and 45-minute offsets.
TEST(ClockTest, LocalTimeAgreesWithLocaltimeAcrossMidnightAndClockChanges) {
  struct Zone {
    const char* tz;
    std::vector<time_t> around;  // instants near which every second is checked
  };
  const std::vector<Zone> zones = {
      // 2026-03-01 00:00 UTC, 2026-12-31 23:59:30 UTC
      {"UTC0", {1772323200, 1798761570}},
      // CET: 2026-03-29 01:00 UTC (02:00 -> 03:00), 2026-10-25 01:00 UTC (03:00 -> 02:00),
      // local midnight 2026-03-01 (23:00 UTC the day before)
      {"CET-1CEST,M3.5.0,M10.5.0/3", {1774746000, 1792890000, 1772319600}},
      // A half-hour change at 02:00 local: 2026-10-04 (+10:30 -> +11)
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", {1791041400, 1772323200}},
      // A zone 5:45 ahead: its midnight is not on a UTC hour
      {"<+0545>-5:45", {1772302500}},
  };
  for (const Zone& zone : zones) {
    ZoneGuard guard(zone.tz);
    // A fresh thread: its minute cache starts empty under this zone.
    std::thread([&zone] {
      std::vector<time_t> times;
      for (time_t centre : zone.around) {
        for (time_t t = centre - 125; t <= centre + 125; ++t) times.push_back(t);
        // Back and forth across the instant, as threads stamping out of order do.
        for (int i = 0; i < 40; ++i) times.push_back(centre + (i % 2 == 0 ? -i : i) * 7);
      }
      for (time_t t : times) {
        struct tm expected {};
        ASSERT_NE(localtime_r(&t, &expected), nullptr);
        EXPECT_EQ(Show(LocalTime(t)), Show(expected)) << zone.tz << " at " << t;
      }
    }).join();
  }
}

}  // namespace
}  // namespace veld::platform
