#include "subscriptions/schedule.h"

#include <gtest/gtest.h>

namespace qm::subscriptions {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(Schedule, WaitsTheIntervalPlusUpToATenthAfterASuccess) {
  struct Case {
    int64_t interval;
    double jitter;
    seconds wait;
  };
  const Case cases[] = {
      {720, 0.0, minutes(720)},
      {720, 0.5, minutes(720) + minutes(36)},
      {720, 0.999999, minutes(720) + seconds(4319)},  // never the whole tenth
      {15, 1.0, minutes(15) + seconds(90)},            // a draw of 1 is clamped to the tenth
      {60, -0.2, minutes(60)},                         // and a negative one to none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interval << " min, jitter " << c.jitter);
    EXPECT_EQ(WaitAfterAttempt(SubscriptionState{}, c.interval, c.jitter), c.wait);
  }
}

TEST(Schedule, BacksOffAfterFailuresUpToTheInterval) {
  struct Case {
    int64_t failures;
    int64_t interval;
    seconds wait;
  };
  const Case cases[] = {
      {1, 720, minutes(5)},  {2, 720, minutes(10)}, {3, 720, minutes(20)},
      {8, 720, minutes(640)}, {9, 720, minutes(720)}, {1000, 720, minutes(720)},
      {3, 15, minutes(15)},   // the interval caps the backoff
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures");
    SubscriptionState state;
    state.failures = c.failures;
    EXPECT_EQ(WaitAfterAttempt(state, c.interval, 0.0), c.wait);
  }
  SubscriptionState failed;
  failed.failures = 2;
  EXPECT_EQ(WaitAfterAttempt(failed, 720, 0.5), minutes(10) + seconds(30));
}

TEST(Schedule, NextDueCountsFromTheLastAttempt) {
  EXPECT_EQ(NextDue(SubscriptionState{}, 720, 0.7), Clock::time_point{});  // never tried: at once
  SubscriptionState state;
  state.lastAttempt = 1'700'000'000;
  EXPECT_EQ(NextDue(state, 60, 0.25), Clock::time_point(seconds(1'700'000'000) + minutes(60) + seconds(90)));
}

}  // namespace
}  // namespace qm::subscriptions
