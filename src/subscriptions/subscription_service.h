#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "subscriptions/fetch_slots.h"
#include "subscriptions/schedule.h"
#include "subscriptions/subscription_state.h"

namespace qm::subscriptions {

// One subscription as the API shows it.
struct SubscriptionView {
  config::SubscriptionConfig config;
  SubscriptionState state;
  std::optional<Clock::time_point> nextRefresh;  // none while disabled or not scheduled
};

// The seams tests replace: the wall clock, the jitter draw and the core's state.
struct ServiceHooks {
  std::function<Clock::time_point()> now;  // default: the system clock
  std::function<double()> random;          // a draw in [0, 1); default: a seeded generator
  std::function<bool()> coreRunning;       // default: never running
};

// Keeps the subscriptions of the configuration fresh. The schedule runs as
// one coroutine on a strand of the server's executor (timers only). Fetches
// run on the service's own threads, so a slow provider holds neither the
// event loop nor the request workers: one per source host at a time and
// kMaxParallelFetches in all (see FetchSlots), each provider-file write and
// state save one at a time. Edits, listings and Refresh may come from any
// thread.
class SubscriptionService {
 public:
  SubscriptionService(config::ConfigStore& config, std::string statePath, ServiceHooks hooks = {});
  ~SubscriptionService();
  SubscriptionService(const SubscriptionService&) = delete;
  SubscriptionService& operator=(const SubscriptionService&) = delete;

  // Loads the state records and starts the schedule on the executor.
  void Start(boost::asio::any_io_executor executor);
  // Ends the schedule and the refreshes under way (a fetch in progress is
  // cancelled, a waiting one fails with kClosed) and waits for them; later
  // refreshes fail with kClosed. Call it while the executors of Start and
  // of the refreshes' callers still run.
  void Stop();

  std::vector<SubscriptionView> List() const;
  // Fails with kNotFound.
  [[nodiscard]] Result<SubscriptionView> Get(const std::string& name) const;

  // Edits save the application configuration (blocking: call them off the
  // event loop). Failures carry kInvalidInput, kConflict or kNotFound.
  [[nodiscard]] Result<> Add(const config::SubscriptionConfig& subscription);
  [[nodiscard]] Result<> Replace(const std::string& name, const config::SubscriptionConfig& subscription);
  [[nodiscard]] Result<> Remove(const std::string& name);

  // Fetches the subscription now, also when it is disabled, and answers with
  // the new record; a failed fetch is the error (its text is the outcome).
  // A refresh of a subscription whose refresh is already waiting or running
  // joins it: one fetch, and every caller gets its outcome.
  boost::asio::awaitable<Result<SubscriptionView>> Refresh(std::string name);

 private:
  struct JobResult {
    Result<SubscriptionView> view;
    std::optional<std::string> providerToReload;  // the core's name of a changed provider
  };
  struct Job;

  // The refresh under way for name, or a new one started on executor.
  [[nodiscard]] Result<std::shared_ptr<Job>> joinOrStart(const std::string& name,
                                                         boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> runJob(std::shared_ptr<Job> job, std::string host);
  void finish(const std::shared_ptr<Job>& job, Result<SubscriptionView> view);
  JobResult fetchAndRecord(const std::string& name);
  boost::asio::awaitable<void> reloadProvider(const std::string& provider);
  boost::asio::awaitable<void> runSchedule();
  // The enabled subscription due first, with its moment; one with a refresh
  // under way is not due.
  std::optional<std::pair<std::string, Clock::time_point>> firstDue();
  bool waitForJobs(std::chrono::steady_clock::time_point deadline);
  void wakeSchedule();
  void releaseTimer(bool scheduleEnded);

  SubscriptionView viewLocked(const config::SubscriptionConfig& subscription) const;
  double jitterLocked(const std::string& name) const;
  void saveStatesLocked();
  [[nodiscard]] Result<> checkUnique(const config::Config& current, const config::SubscriptionConfig& subscription,
                                     const std::string& replacing) const;

  config::ConfigStore& config_;
  const std::string statePath_;
  ServiceHooks hooks_;

  mutable std::mutex mu_;
  StateMap states_;                                      // guarded by mu_
  mutable std::map<std::string, double> jitter_;         // guarded by mu_: drawn once per attempt
  std::mutex editMu_;                                    // serialises Add, Replace and Remove
  std::mutex commitMu_;  // serialises what fetches leave behind: provider files and state records

  std::mutex jobsMu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by jobsMu_: waiting or running, by name
  size_t activeJobs_ = 0;                              // guarded by jobsMu_: jobs not yet finished
  std::condition_variable jobsIdle_;                   // signalled when activeJobs_ drops to 0

  std::atomic<bool> stopping_{false};
  FetchSlots slots_{kMaxParallelFetches};
  boost::asio::thread_pool fetchThreads_{kMaxParallelFetches};
  std::atomic<bool> scheduled_{false};  // set by Start
  std::mutex strandMu_;                 // guards strand_ against Stop's reset
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;  // set by Start, reset by Stop
  std::unique_ptr<boost::asio::steady_timer> timer_;                         // used on strand_ only
  std::future<void> scheduleDone_;
};

}  // namespace qm::subscriptions
