/*
 * Computes refresh times from a subscription's last attempt, its failure count and a jitter draw
 * held for each subscription, without reading a clock itself.
 */
#include "subscriptions/schedule.h"

#include <algorithm>
#include <cmath>

namespace qm::subscriptions {

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::seconds WaitAfterAttempt(const SubscriptionState& state, int64_t intervalMinutes, double jitter) {
  // An interval below one minute is raised to one.
  const std::chrono::seconds interval = std::chrono::minutes(std::max<int64_t>(intervalMinutes, 1));
  std::chrono::seconds wait = interval;
  if (state.failures > 0) {
    // Past 20 doublings every interval is reached; the cap keeps the shift defined.
    const int64_t doublings = std::min<int64_t>(state.failures - 1, 20);
    // Example with a 60-minute interval: after 3 failures the wait is 5 minutes times 4, that is
    // 20; after 5 failures 80 minutes is capped at 60.
    wait = std::min<std::chrono::seconds>(interval, kFirstRetry * (int64_t{1} << doublings));
  }
  const double stretch = std::clamp(jitter, 0.0, 1.0) * kMaxJitter;
  // With jitter 0.5 a 3600 s wait gains floor(3600 × 0.05) = 180 s.
  return wait + std::chrono::seconds(static_cast<int64_t>(std::floor(static_cast<double>(wait.count()) * stretch)));
}

Clock::time_point NextDue(const SubscriptionState& state, int64_t intervalMinutes, double jitter) {
  // A zero lastAttempt gives the epoch, which is always in the past.
  if (state.lastAttempt == 0) return Clock::time_point{};
  return Clock::time_point(std::chrono::seconds(state.lastAttempt)) +
         WaitAfterAttempt(state, intervalMinutes, jitter);
}

}  // namespace qm::subscriptions
