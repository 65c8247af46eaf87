#include "subscriptions/subscription_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <random>
#include <set>

#include "asio/one_shot.h"
#include "asio/run_blocking.h"
#include "common/log.h"
#include "convert/subscription.h"
#include "core/controller_client.h"
#include "subscriptions/provider_file.h"

namespace qm::subscriptions {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The core answers its provider reload at once; past this it is wedged.
constexpr auto kReloadTimeout = 5s;
// Stop waits this long for the schedule and the refreshes under way; a
// cancelled fetch ends within a fraction of a second, a provider reload
// within kReloadTimeout.
constexpr auto kStopWait = 10s;
constexpr char kClosedText[] = "server is shutting down";
constexpr char kUpdated[] = "updated";
constexpr char kUnchanged[] = "unchanged";
constexpr char kRedactedURL[] = "<subscription URL>";

// Fetch errors quote the address, and subscription addresses carry the
// owner's token: neither the log nor the state file gets them.
std::string redact(std::string text, const std::string& url) {
  if (url.empty()) return text;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + sizeof kRedactedURL - 1))
    text.replace(at, url.size(), kRedactedURL);
  return text;
}

const config::SubscriptionConfig* findIn(const config::Config& c, const std::string& name) {
  auto it = std::find_if(c.Subscriptions.begin(), c.Subscriptions.end(),
                         [&](const config::SubscriptionConfig& s) { return s.Name == name; });
  return it == c.Subscriptions.end() ? nullptr : &*it;
}

ServiceHooks withDefaults(ServiceHooks hooks) {
  if (!hooks.now) hooks.now = [] { return Clock::now(); };
  if (!hooks.random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    hooks.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  if (!hooks.coreRunning) hooks.coreRunning = [] { return false; };
  return hooks;
}

}  // namespace

// One refresh of one subscription, waiting for its slot or running; the
// callers that joined it wait for its outcome.
struct SubscriptionService::Job {
  explicit Job(std::string n) : name(std::move(n)) {}
  const std::string name;
  OneShot<Result<SubscriptionView>> outcome;
};

SubscriptionService::SubscriptionService(config::ConfigStore& config, std::string statePath, ServiceHooks hooks)
    : config_(config), statePath_(std::move(statePath)), hooks_(withDefaults(std::move(hooks))) {
  auto loaded = LoadStates(statePath_);
  if (!loaded) {
    logger::Warn("Starting subscriptions without their state: {}", loaded.error().Text());
    return;
  }
  states_ = std::move(*loaded);
}

SubscriptionService::~SubscriptionService() { Stop(); }

void SubscriptionService::Start(net::any_io_executor executor) {
  scheduled_ = true;
  strand_.emplace(net::make_strand(executor));
  timer_ = std::make_unique<net::steady_timer>(*strand_);
  auto done = std::make_shared<std::promise<void>>();
  scheduleDone_ = done->get_future();
  net::co_spawn(*strand_, runSchedule(), [done](std::exception_ptr) { done->set_value(); });
}

void SubscriptionService::Stop() {
  if (stopping_.exchange(true)) return;
  // Fetches in progress see stopping_ and end; those waiting for a slot fail now.
  slots_.Close();
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  bool scheduleEnded = true;
  if (strand_) {
    wakeSchedule();
    scheduleEnded = !scheduleDone_.valid() || scheduleDone_.wait_until(deadline) == std::future_status::ready;
    if (!scheduleEnded) logger::Warn("The subscription schedule did not end within {} s", kStopWait.count());
  }
  if (!waitForJobs(deadline)) logger::Warn("Subscription refreshes did not end within {} s", kStopWait.count());
  if (strand_) releaseTimer(scheduleEnded);
  fetchThreads_.join();
}

bool SubscriptionService::waitForJobs(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(jobsMu_);
  return jobsIdle_.wait_until(lock, deadline, [this] { return activeJobs_ == 0; });
}

// The timer belongs to the server's I/O context, which may be gone before
// this service is: it goes now, on its strand, while the context runs. A
// schedule that has not ended may still use it: then it is let go of, never
// destroyed after its context.
void SubscriptionService::releaseTimer(bool scheduleEnded) {
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  net::post(*strand_, [this, scheduleEnded, released] {
    if (scheduleEnded)
      timer_.reset();
    else
      (void)timer_.release();
    released->set_value();
  });
  // A context that no longer runs: nothing else touches the timer.
  if (done.wait_for(kStopWait) != std::future_status::ready) (void)timer_.release();
  // The strand's state lives in the context too; work posted to it holds its own reference.
  std::lock_guard lock(strandMu_);
  strand_.reset();
}

void SubscriptionService::wakeSchedule() {
  std::lock_guard lock(strandMu_);
  if (!strand_) return;
  net::post(*strand_, [this] {
    if (timer_) timer_->cancel();
  });
}

std::vector<SubscriptionView> SubscriptionService::List() const {
  const auto config = config_.Snapshot();
  std::lock_guard lock(mu_);
  std::vector<SubscriptionView> views;
  for (const auto& subscription : config->Subscriptions) views.push_back(viewLocked(subscription));
  return views;
}

Result<SubscriptionView> SubscriptionService::Get(const std::string& name) const {
  const auto config = config_.Snapshot();
  const auto* subscription = findIn(*config, name);
  if (subscription == nullptr) return Fail(ErrorCode::kNotFound, "subscription not found");
  std::lock_guard lock(mu_);
  return viewLocked(*subscription);
}

SubscriptionView SubscriptionService::viewLocked(const config::SubscriptionConfig& subscription) const {
  SubscriptionView view{subscription, {}, std::nullopt};
  if (auto it = states_.find(subscription.Name); it != states_.end()) view.state = it->second;
  if (subscription.Enabled && scheduled_) {
    // A subscription never tried is due at once, that is now.
    view.nextRefresh = std::max(NextDue(view.state, subscription.Interval, jitterLocked(subscription.Name)),
                                std::chrono::time_point_cast<Clock::duration>(hooks_.now()));
  }
  return view;
}

double SubscriptionService::jitterLocked(const std::string& name) const {
  auto it = jitter_.find(name);
  if (it == jitter_.end()) it = jitter_.emplace(name, hooks_.random()).first;
  return it->second;
}

void SubscriptionService::saveStatesLocked() {
  if (auto saved = SaveStates(statePath_, states_); !saved) logger::Warn("{}", saved.error().Text());
}

Result<> SubscriptionService::checkUnique(const config::Config& current,
                                          const config::SubscriptionConfig& subscription,
                                          const std::string& replacing) const {
  for (const auto& other : current.Subscriptions) {
    if (other.Name == replacing) continue;
    if (other.Name == subscription.Name) return Fail(ErrorCode::kConflict, "subscription already exists");
    if (other.ProviderFile == subscription.ProviderFile)
      return Fail(ErrorCode::kConflict, "provider file already used by subscription " + other.Name);
  }
  return {};
}

Result<> SubscriptionService::Add(const config::SubscriptionConfig& subscription) {
  if (auto valid = Validate(subscription); !valid) return valid;
  std::lock_guard edit(editMu_);
  if (auto unique = checkUnique(*config_.Snapshot(), subscription, ""); !unique) return unique;
  auto saved = config_.Update([&](config::Config& c) { c.Subscriptions.push_back(subscription); });
  if (!saved) return Wrap("failed to update app config", std::move(saved.error()));
  wakeSchedule();
  return {};
}

Result<> SubscriptionService::Replace(const std::string& name, const config::SubscriptionConfig& subscription) {
  if (auto valid = Validate(subscription); !valid) return valid;
  std::lock_guard edit(editMu_);
  const auto current = config_.Snapshot();
  if (findIn(*current, name) == nullptr) return Fail(ErrorCode::kNotFound, "subscription not found");
  if (auto unique = checkUnique(*current, subscription, name); !unique) return unique;
  auto saved = config_.Update([&](config::Config& c) {
    for (auto& s : c.Subscriptions)
      if (s.Name == name) s = subscription;
  });
  if (!saved) return Wrap("failed to update app config", std::move(saved.error()));
  if (name != subscription.Name) {
    std::lock_guard lock(mu_);
    if (auto node = states_.extract(name)) {
      node.key() = subscription.Name;
      states_.insert(std::move(node));
    }
    jitter_.erase(name);
    saveStatesLocked();
  }
  wakeSchedule();
  return {};
}

Result<> SubscriptionService::Remove(const std::string& name) {
  std::lock_guard edit(editMu_);
  if (findIn(*config_.Snapshot(), name) == nullptr) return Fail(ErrorCode::kNotFound, "subscription not found");
  auto saved = config_.Update([&](config::Config& c) {
    std::erase_if(c.Subscriptions, [&](const config::SubscriptionConfig& s) { return s.Name == name; });
  });
  if (!saved) return Wrap("failed to update app config", std::move(saved.error()));
  {
    std::lock_guard lock(mu_);
    jitter_.erase(name);
    if (states_.erase(name) > 0) saveStatesLocked();
  }
  wakeSchedule();
  return {};
}

net::awaitable<Result<SubscriptionView>> SubscriptionService::Refresh(std::string name) {
  auto executor = co_await net::this_coro::executor;
  auto job = joinOrStart(name, executor);
  if (!job) co_return std::unexpected(std::move(job.error()));
  OneShot<Result<SubscriptionView>>& outcome = (*job)->outcome;
  auto view = co_await outcome.Wait();
  co_return view;
}

Result<std::shared_ptr<SubscriptionService::Job>> SubscriptionService::joinOrStart(const std::string& name,
                                                                                   net::any_io_executor executor) {
  const auto config = config_.Snapshot();
  const auto* subscription = findIn(*config, name);
  if (subscription == nullptr) return Fail(ErrorCode::kNotFound, "subscription not found");
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(jobsMu_);
    // Checked under jobsMu_, so Stop waits for every job started before it.
    if (stopping_) return Fail(ErrorCode::kClosed, kClosedText);
    if (auto it = jobs_.find(name); it != jobs_.end()) return it->second;
    job = std::make_shared<Job>(name);
    jobs_.emplace(name, job);
    ++activeJobs_;
  }
  // A job that throws is a bug; its callers still get an answer, and Stop still ends.
  net::co_spawn(executor, runJob(job, SourceHost(subscription->URL)), [this, job](std::exception_ptr failed) {
    if (failed) finish(job, Fail("failed to refresh subscription"));
  });
  return job;
}

net::awaitable<void> SubscriptionService::runJob(std::shared_ptr<Job> job, std::string host) {
  JobResult result;
  {
    auto slot = co_await slots_.Acquire(std::move(host));
    if (!slot) {
      finish(job, std::unexpected(std::move(slot.error())));
      co_return;
    }
    // Not cancelled halfway: the fetch refers to job, which this frame holds.
    result = co_await RunBlocking(fetchThreads_, [this, &job] { return fetchAndRecord(job->name); });
  }
  if (result.providerToReload) co_await reloadProvider(*result.providerToReload);
  finish(job, std::move(result.view));
}

// The job leaves jobs_ before its callers hear of it, so a refresh asked for
// from now on fetches anew; it counts as active until nothing here touches
// the service any more.
void SubscriptionService::finish(const std::shared_ptr<Job>& job, Result<SubscriptionView> view) {
  {
    std::lock_guard lock(jobsMu_);
    if (auto it = jobs_.find(job->name); it != jobs_.end() && it->second == job) jobs_.erase(it);
  }
  job->outcome.Set(std::move(view));
  wakeSchedule();
  std::lock_guard lock(jobsMu_);
  if (--activeJobs_ == 0) jobsIdle_.notify_all();
}

SubscriptionService::JobResult SubscriptionService::fetchAndRecord(const std::string& name) {
  const auto config = config_.Snapshot();
  const auto* found = findIn(*config, name);
  if (found == nullptr) return {Fail(ErrorCode::kNotFound, "subscription not found"), std::nullopt};
  const config::SubscriptionConfig subscription = *found;
  const std::string path = ProviderPath(config->Mihomo.WorkingDir, subscription.ProviderFile);
  const int64_t attempt = UnixSeconds(hooks_.now());

  // Nothing below replaces the provider file unless a whole, non-empty
  // document came in.
  Result<ProviderDocument> document = [&]() -> Result<ProviderDocument> {
    auto body = convert::FetchSubscriptionBody(subscription.URL, convert::kSubscriptionTimeout, &stopping_);
    if (!body) return std::unexpected(std::move(body.error()));
    return MakeProviderDocument(*body);
  }();

  // Fetches run side by side; what they leave behind is written one at a time.
  std::unique_lock commit(commitMu_);
  // Deleted or renamed while it was fetched: its file may belong to another subscription by now.
  if (findIn(*config_.Snapshot(), name) == nullptr)
    return {Fail(ErrorCode::kNotFound, "subscription not found"), std::nullopt};
  Result<bool> written = document ? WriteIfChanged(path, document->text) : std::unexpected(document.error());

  const std::string failure = written ? std::string() : redact(written.error().Text(), subscription.URL);
  SubscriptionView view;
  {
    std::lock_guard lock(mu_);
    // Deleted or renamed while it was fetched: its record is gone or moved.
    if (findIn(*config_.Snapshot(), name) == nullptr)
      return {Fail(ErrorCode::kNotFound, "subscription not found"), std::nullopt};
    SubscriptionState& state = states_[name];
    state.lastAttempt = attempt;
    state.succeeded = written.has_value();
    if (written) {
      state.lastSuccess = attempt;
      state.outcome = *written ? kUpdated : kUnchanged;
      state.proxyCount = document->proxyCount;
      state.contentHash = ContentHash(document->text);
      state.failures = 0;
    } else {
      state.outcome = failure;
      ++state.failures;
    }
    jitter_[name] = hooks_.random();
    saveStatesLocked();
    view = viewLocked(subscription);
  }
  commit.unlock();
  if (!written) {
    logger::Warn("Subscription {} failed to refresh: {}", name, failure);
    return {Fail(written.error().Code(), failure), std::nullopt};
  }
  logger::Info("Subscription {} refreshed: {} proxies, {}", name, document->proxyCount,
               *written ? kUpdated : kUnchanged);
  JobResult result{std::move(view), std::nullopt};
  if (*written && hooks_.coreRunning())
    result.providerToReload = ProviderNameFor(config->Mihomo.ConfigPath, config->Mihomo.WorkingDir, path);
  return result;
}

net::awaitable<void> SubscriptionService::reloadProvider(const std::string& provider) {
  const auto config = config_.Snapshot();
  auto request = core::MakeControllerRequest(
      config->Mihomo.APIURL, "/providers/proxies/" + core::EncodePathSegments(provider), config->Mihomo.APISecret);
  if (!request) {
    logger::Warn("Failed to ask the core to reload provider {}: {}", provider, request.error().Text());
    co_return;
  }
  request->method = "PUT";
  auto answer = co_await core::CallController(co_await net::this_coro::executor, *request, kReloadTimeout);
  if (!answer) {
    logger::Warn("Failed to ask the core to reload provider {}: {}", provider, answer.error().Text());
  } else if (answer->status / 100 != 2) {
    logger::Warn("The core refused to reload provider {}: status {}", provider, answer->status);
  } else {
    logger::Info("The core reloaded provider {}", provider);
  }
}

std::optional<std::pair<std::string, Clock::time_point>> SubscriptionService::firstDue() {
  const auto config = config_.Snapshot();
  std::set<std::string> underWay;
  {
    std::lock_guard lock(jobsMu_);
    for (const auto& [name, job] : jobs_) underWay.insert(name);
  }
  std::lock_guard lock(mu_);
  std::optional<std::pair<std::string, Clock::time_point>> first;
  for (const auto& subscription : config->Subscriptions) {
    if (!subscription.Enabled || underWay.contains(subscription.Name)) continue;
    auto view = viewLocked(subscription);
    if (view.nextRefresh && (!first || *view.nextRefresh < first->second))
      first.emplace(subscription.Name, *view.nextRefresh);
  }
  return first;
}

net::awaitable<void> SubscriptionService::runSchedule() {
  const auto executor = co_await net::this_coro::executor;
  while (!stopping_) {
    const auto due = firstDue();
    if (due) {
      const auto wait = std::max(Clock::duration::zero(), due->second - hooks_.now());
      timer_->expires_after(std::chrono::duration_cast<net::steady_timer::duration>(wait));
    } else {
      timer_->expires_at(net::steady_timer::time_point::max());
    }
    auto [ec] = co_await timer_->async_wait(net::as_tuple(net::use_awaitable));
    if (stopping_) break;
    // A cancelled wait means the subscriptions changed: plan again.
    if (ec || !due) continue;
    // Not awaited: a slow source must not hold the fetches due after it.
    // The job wakes the schedule when it ends.
    auto started = joinOrStart(due->first, executor);
    (void)started;  // a subscription removed meanwhile, or a stop, is planned anew
  }
}

}  // namespace qm::subscriptions
