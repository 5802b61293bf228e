#include "services/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/platform_fakes.h"

namespace veld {
namespace {

using testing::FakeClock;

TEST(LoginDelayTest, DoublesFromOneSecondAtTheLimitUpToThirtySeconds) {
  struct Case {
    int failures, limit, seconds;
  };
  for (const Case& c : {Case{0, 5, 0}, Case{4, 5, 0}, Case{5, 5, 1}, Case{6, 5, 2}, Case{9, 5, 16},
                        Case{10, 5, 30}, Case{1000, 5, 30}, Case{1, 1, 1}, Case{7, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.failures) + "/" + std::to_string(c.limit));
    EXPECT_EQ(LoginDelaySeconds(c.failures, c.limit), c.seconds);
  }
}

class LoginThrottleTest : public ::testing::Test {
 protected:
  static constexpr int kLimit = 3;
  static constexpr int kWindow = 300;

  void Fail(const char* user, const char* address, int times) {
    for (int i = 0; i < times; ++i) throttle_.Failed(user, address, kWindow);
  }
  // An attempt that ends without a verdict.
  LoginThrottle::Verdict Before(const char* user, const char* address) {
    const LoginThrottle::Verdict verdict = throttle_.BeforeAttempt(user, address, kLimit, kWindow);
    throttle_.Ended(user, address);
    return verdict;
  }

  FakeClock clock_;
  LoginThrottle throttle_{clock_};
};

TEST_F(LoginThrottleTest, FailuresOfAUserOrFromAnAddressDelayOnlyThatUserOrAddress) {
  Fail("OP01    ", "10.0.0.7", kLimit - 1);
  EXPECT_EQ(Before("OP01    ", "10.0.0.7").delay_seconds, 0);
  Fail("OP01    ", "10.0.0.7", 1);
  // The user from anywhere, anyone from the address; nobody else.
  EXPECT_EQ(Before("OP01    ", "10.0.0.9").delay_seconds, 1);
  EXPECT_EQ(Before("OP02    ", "10.0.0.7").delay_seconds, 1);
  EXPECT_EQ(Before("OP02    ", "10.0.0.9").delay_seconds, 0);
  // Guesses spread over many users from one address still add up.
  for (const char* user : {"A", "B", "C"}) Fail(user, "10.0.0.8", 1);
  EXPECT_EQ(Before("D", "10.0.0.8").delay_seconds, 1);
  // The longer of the two delays counts, after the later of both next free times (the
  // address's attempt above waits until 1 s from now).
  Fail("OP03    ", "10.0.0.5", kLimit + 2);
  const LoginThrottle::Verdict verdict = Before("OP03    ", "10.0.0.7");
  EXPECT_EQ(verdict.delay_seconds, 1 + 4);
  EXPECT_EQ(verdict.failures, kLimit + 2);
}

TEST_F(LoginThrottleTest, AttemptsArrivingTogetherAreSpacedAndTheOverflowRefused) {
  Fail("OP01    ", "10.0.0.7", kLimit + 5);  // 32 s capped to 30
  // Many connections guessing at once: each waits 30 s after the one before it, up to
  // the window; the rest are refused without a check.
  std::vector<int> delays;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    const LoginThrottle::Verdict v = Before("OP01    ", "10.0.0.7");
    if (v.refuse) {
      ++refused;
    } else {
      delays.push_back(v.delay_seconds);
    }
  }
  EXPECT_EQ(delays, (std::vector<int>{30, 60, 90, 120, 150, 180, 210, 240, 270, 300}));
  EXPECT_EQ(refused, 10);
  // Half a minute on, one slot is free again at the end of the queue.
  clock_.Set(clock_.Now() + 30);
  EXPECT_EQ(Before("OP01    ", "10.0.0.7").delay_seconds, 300);
  EXPECT_TRUE(Before("OP01    ", "10.0.0.7").refuse);
}

// Many logons at once from one address (a NAT, a terminal server) never wait while none
// has failed. Once the address has a failure, guesses sent together on many connections
// count while still being checked, so the ones after them wait although their own
// failures are not recorded yet.
TEST_F(LoginThrottleTest, AttemptsStillBeingCheckedCountOnceTheAddressHasFailed) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(throttle_.BeforeAttempt("OP01    ", "10.0.0.7", kLimit, kWindow).delay_seconds, 0);
  }
  for (int i = 0; i < 50; ++i) {
    throttle_.Succeeded("OP01    ");
    throttle_.Ended("OP01    ", "10.0.0.7");
  }

  Fail("OP09    ", "10.0.0.7", 1);
  for (int i = 0; i < kLimit - 1; ++i) {
    EXPECT_EQ(throttle_.BeforeAttempt("OP01    ", "10.0.0.7", kLimit, kWindow).delay_seconds, 0);
  }
  EXPECT_EQ(throttle_.BeforeAttempt("OP02    ", "10.0.0.7", kLimit, kWindow).delay_seconds, 1);
  throttle_.Ended("OP02    ", "10.0.0.7");
  // They all turn out good: only the one failure is left counted.
  for (int i = 0; i < kLimit - 1; ++i) {
    throttle_.Succeeded("OP01    ");
    throttle_.Ended("OP01    ", "10.0.0.7");
  }
  clock_.Set(clock_.Now() + 5);  // past the booked slot
  EXPECT_EQ(Before("OP03    ", "10.0.0.7").delay_seconds, 0);
}

TEST_F(LoginThrottleTest, LoggedOncePerWindowAndForgottenWhenTheWindowEnds) {
  const time_t start = clock_.Now();
  Fail("OP01    ", "10.0.0.7", kLimit);
  EXPECT_TRUE(Before("OP01    ", "10.0.0.7").log);
  Fail("OP01    ", "10.0.0.7", 1);
  const LoginThrottle::Verdict again = Before("OP01    ", "10.0.0.7");
  EXPECT_EQ(again.delay_seconds, 1 + 2);  // after the attempt booked before it
  EXPECT_FALSE(again.log);

  clock_.Set(start + kWindow - 1);
  EXPECT_EQ(Before("OP01    ", "10.0.0.7").delay_seconds, 2);
  clock_.Set(start + kWindow);
  EXPECT_EQ(Before("OP01    ", "10.0.0.7").delay_seconds, 0);
  Fail("OP01    ", "10.0.0.7", kLimit);
  EXPECT_TRUE(Before("OP01    ", "10.0.0.7").log);  // a new window logs again
}

TEST_F(LoginThrottleTest, GoodLogonClearsTheUserButNotTheAddress) {
  Fail("OP01    ", "10.0.0.7", kLimit);
  throttle_.Succeeded("OP01    ");
  EXPECT_EQ(Before("OP01    ", "10.0.0.9").delay_seconds, 0);
  EXPECT_EQ(Before("OP02    ", "10.0.0.7").delay_seconds, 1);
}

TEST_F(LoginThrottleTest, ClockSetBackStartsAFreshWindow) {
  const time_t start = clock_.Now();
  Fail("OP01    ", "10.0.0.7", kLimit);
  clock_.Set(start - 10);
  EXPECT_EQ(Before("OP01    ", "10.0.0.7").delay_seconds, 0);
}

}  // namespace
}  // namespace veld
