#pragma once

#include <chrono>
#include <cstdint>

#include "subscriptions/subscription_state.h"

// When a subscription is fetched next. Pure functions of the state, the
// interval and a random draw, so tests need no clock of their own.
namespace qm::subscriptions {

using Clock = std::chrono::system_clock;

// Seconds since the Unix epoch, as the state records keep times.
int64_t UnixSeconds(Clock::time_point t);

// Up to a tenth of the wait is added at random, so routers that share a
// provider do not all ask at the same minute.
inline constexpr double kMaxJitter = 0.10;
// After a failure the next try comes after kFirstRetry, doubling with each
// further failure, and never later than the interval.
inline constexpr std::chrono::minutes kFirstRetry{5};

// The wait after the last attempt: the interval after a success, the
// backoff after failures; then stretched by jitter (a draw in [0, 1)).
std::chrono::seconds WaitAfterAttempt(const SubscriptionState& state, int64_t intervalMinutes, double jitter);

// The moment of the next fetch: at once for a subscription never tried,
// otherwise the last attempt plus WaitAfterAttempt.
Clock::time_point NextDue(const SubscriptionState& state, int64_t intervalMinutes, double jitter);

}  // namespace qm::subscriptions
