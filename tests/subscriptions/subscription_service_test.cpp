#include "subscriptions/subscription_service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace qm::subscriptions {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::StubHttpServer;

constexpr char kTwoLinksBase64[] = "dmxlc3M6Ly91QGg6MSNvbmUKdHJvamFuOi8vcEBoOjIjdHdvCg==";
constexpr char kProviderYaml[] = "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n";
// A fixed wall clock: 2026-12-16 12:00:00 UTC.
constexpr int64_t kNow = 1'797'422'400;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How long a test waits for an event before it counts as a fault, so a
// refresh that waits for the wrong thing fails the test instead of hanging it.
constexpr auto kEventWait = 10s;

// A source whose answers all wait until the test releases them (or kEventWait
// has passed). It counts the requests it holds at once.
class HeldSource {
 public:
  explicit HeldSource(std::string answer = HttpAnswer(200, kProviderYaml))
      : answer_(std::move(answer)), server_([this](const std::string&, testing::StubConnection& c) { serve(c); }) {}
  ~HeldSource() { Release(); }

  std::string Url(const std::string& host) const { return "http://" + host + ":" + std::to_string(server_.Port()); }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // True once count requests have come in.
  bool WaitForRequests(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kEventWait, [&] { return arrived_ >= count; });
  }
  int Requests() const { return server_.Requests(); }
  int MostAtOnce() const {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }

 private:
  void serve(testing::StubConnection& c) {
    {
      std::unique_lock lock(mu_);
      ++arrived_;
      mostAtOnce_ = std::max(mostAtOnce_, ++held_);
      changed_.notify_all();
      changed_.wait_for(lock, kEventWait, [&] { return released_; });
      // Before the answer goes out: the client may ask again as soon as it has it.
      --held_;
    }
    c.Send(answer_);
  }

  const std::string answer_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;  // guarded by mu_
  int arrived_ = 0;        // guarded by mu_
  int held_ = 0;           // guarded by mu_
  int mostAtOnce_ = 0;     // guarded by mu_
  StubHttpServer server_;  // last: its threads end before the members they use
};

// A service over a configuration in a temporary folder, with a wall clock
// and jitter draws the test sets, and an event loop on a thread of its own.
class SubscriptionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "proxy_providers");
    config::Config c;
    c.Mihomo.WorkingDir = dir_.path().string();
    store_ = std::make_unique<config::ConfigStore>(c, dir_ / "app.yaml");
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    service_.reset();
    work_.reset();
    loop_.join();
  }

  SubscriptionService& service() {
    if (!service_) {
      ServiceHooks hooks;
      hooks.now = [this] { return Clock::time_point(std::chrono::seconds(now_.load())); };
      hooks.random = [this] { return jitter_.load(); };
      service_ = std::make_unique<SubscriptionService>(*store_, statePath(), hooks);
    }
    return *service_;
  }
  std::string statePath() const { return dir_ / "subscriptions-state.json"; }
  std::string providerPath(const std::string& file) const { return dir_ / ("proxy_providers/" + file); }

  void add(const std::string& name, const std::string& url, bool enabled = true) {
    auto added = service().Add({name, url, name + ".yaml", 60, enabled});
    ASSERT_TRUE(added) << added.error().Text();
  }
  Result<SubscriptionView> refresh(const std::string& name) { return refreshLater(name).get(); }
  std::future<Result<SubscriptionView>> refreshLater(const std::string& name) {
    return net::co_spawn(io_, service().Refresh(name), net::use_future);
  }
  // Every refresh asked for before has begun: the loop is one thread and runs
  // its handlers in order.
  void drain() { net::post(io_, net::use_future).get(); }

  testing::TempDir dir_;
  std::unique_ptr<config::ConfigStore> store_;
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::thread loop_;
  std::atomic<int64_t> now_{kNow};
  std::atomic<double> jitter_{0.5};
  std::unique_ptr<SubscriptionService> service_;
};

TEST_F(SubscriptionServiceTest, WritesTheProviderFileFromEachKindOfBody) {
  struct Case {
    const char* what;
    std::string body;
    int64_t count;
  };
  const Case cases[] = {
      {"Base64 links", kTwoLinksBase64, 2},
      {"plain links", "vless://u@h:1#one\ntrojan://p@h:2#two\n", 2},
      {"provider YAML", kProviderYaml, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StubHttpServer server(StubHttpServer::Always(HttpAnswer(200, c.body)));
    const std::string name = "s" + std::to_string(i++);
    add(name, server.Url() + "/sub?token=secret");
    auto view = refresh(name);
    ASSERT_TRUE(view) << view.error().Text();
    EXPECT_TRUE(view->state.succeeded);
    EXPECT_EQ(view->state.outcome, "updated");
    EXPECT_EQ(view->state.proxyCount, c.count);
    EXPECT_EQ(view->state.lastAttempt, kNow);
    EXPECT_EQ(view->state.lastSuccess, kNow);
    EXPECT_EQ(view->state.contentHash.size(), 64u);
    const std::string written = readFile(providerPath(name + ".yaml"));
    if (c.count == 1) EXPECT_EQ(written, kProviderYaml);
    else EXPECT_NE(written.find("name: two"), std::string::npos) << written;
  }
}

TEST_F(SubscriptionServiceTest, UnchangedContentIsNotRewritten) {
  StubHttpServer server(StubHttpServer::Always(HttpAnswer(200, kProviderYaml)));
  add("home", server.Url());
  ASSERT_TRUE(refresh("home"));
  const std::string file = providerPath("home.yaml");
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);

  now_ += 3600;
  auto again = refresh("home");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->state.outcome, "unchanged");
  EXPECT_EQ(again->state.lastSuccess, kNow + 3600);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

TEST_F(SubscriptionServiceTest, FailuresKeepTheGoodFileAndBackOff) {
  std::atomic<int> mode{0};
  StubHttpServer server([&](const std::string&, testing::StubConnection& c) {
    switch (mode.load()) {
      case 0: c.Send(HttpAnswer(200, kProviderYaml)); break;
      case 1: c.Send(HttpAnswer(503, "busy")); break;
      case 2: c.Send(HttpAnswer(200, "")); break;
      default: c.Send(HttpAnswer(200, "not a link\n")); break;
    }
  });
  add("home", server.Url() + "/s?token=secret");
  ASSERT_TRUE(refresh("home"));
  const std::string good = readFile(providerPath("home.yaml"));

  struct Step {
    int mode;
    std::string error;
  };
  const Step steps[] = {
      {1, "subscription returned status 503"},
      {2, "subscription holds no proxies"},
      {3, "failed to parse any links: "},
  };
  int64_t failures = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.error);
    mode = step.mode;
    now_ += 60;
    auto view = refresh("home");
    ASSERT_FALSE(view);
    EXPECT_TRUE(view.error().Text().starts_with(step.error)) << view.error().Text();
    EXPECT_EQ(readFile(providerPath("home.yaml")), good);
    auto state = service().Get("home");
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->state.succeeded);
    EXPECT_EQ(state->state.failures, ++failures);
    EXPECT_EQ(state->state.lastSuccess, kNow);
    EXPECT_EQ(state->state.proxyCount, 1);  // what the good file holds
    EXPECT_EQ(state->state.outcome, view.error().Text());
  }
  // A server that is gone: the address, token and all, stays out of the record.
  auto replaced = service().Replace("home", {"home", "http://127.0.0.1:1/s?token=secret", "home.yaml", 60, true});
  ASSERT_TRUE(replaced);
  auto gone = refresh("home");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("failed to fetch subscription: ")) << gone.error().Text();
  EXPECT_EQ(gone.error().Text().find("secret"), std::string::npos) << gone.error().Text();
  EXPECT_EQ(readFile(statePath()).find("secret"), std::string::npos);
  EXPECT_EQ(readFile(providerPath("home.yaml")), good);
}

TEST_F(SubscriptionServiceTest, StateOutlivesTheServiceAndFollowsEdits) {
  StubHttpServer server(StubHttpServer::Always(HttpAnswer(200, kProviderYaml)));
  add("home", server.Url());
  add("work", server.Url());
  ASSERT_TRUE(refresh("home"));
  ASSERT_TRUE(refresh("work"));
  ASSERT_TRUE(service().Replace("work", {"office", server.Url(), "work.yaml", 30, true}));
  ASSERT_TRUE(service().Remove("home"));
  service_.reset();

  auto states = LoadStates(statePath());
  ASSERT_TRUE(states) << states.error().Text();
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->begin()->first, "office");
  auto office = service().Get("office");
  ASSERT_TRUE(office);
  EXPECT_EQ(office->state.lastSuccess, kNow);
  EXPECT_EQ(office->config.Interval, 30);
  EXPECT_TRUE(service().Get("home").error().Is(ErrorCode::kNotFound));
}

TEST_F(SubscriptionServiceTest, EditsRefuseDuplicatesAndUnknownNames) {
  add("home", "https://sub.example/a");
  struct Case {
    const char* what;
    Result<> result;
    ErrorCode code;
  };
  const Case cases[] = {
      {"same name", service().Add({"home", "https://sub.example/b", "other.yaml", 60, true}), ErrorCode::kConflict},
      {"same file", service().Add({"other", "https://sub.example/b", "home.yaml", 60, true}), ErrorCode::kConflict},
      {"invalid", service().Add({"x", "https://sub.example/b", "x.yaml", 5, true}), ErrorCode::kInvalidInput},
      {"replace unknown", service().Replace("none", {"none", "https://s.example", "n.yaml", 60, true}),
       ErrorCode::kNotFound},
      {"remove unknown", service().Remove("none"), ErrorCode::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(c.result.error().Is(c.code)) << c.result.error().Text();
  }
  EXPECT_EQ(store_->Snapshot()->Subscriptions.size(), 1u);
  EXPECT_EQ(config::Load(dir_ / "app.yaml")->Subscriptions.size(), 1u);
}

// The schedule fetches what is due at once and plans the next fetch from
// the injected clock and draw.
TEST_F(SubscriptionServiceTest, ScheduleFetchesDueSubscriptionsAndPlansTheNext) {
  StubHttpServer server(StubHttpServer::Always(HttpAnswer(200, kProviderYaml)));
  add("home", server.Url());
  add("idle", server.Url(), false);
  jitter_ = 0.5;
  service().Start(io_.get_executor());

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service().Get("home")->state.lastAttempt == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  auto home = service().Get("home");
  ASSERT_EQ(home->state.lastAttempt, kNow);
  // 60 minutes and half of a tenth of them.
  EXPECT_EQ(home->nextRefresh, Clock::time_point(std::chrono::seconds(kNow) + 60min + 180s));
  auto idle = service().Get("idle");
  EXPECT_EQ(idle->state.lastAttempt, 0);
  EXPECT_EQ(idle->nextRefresh, std::nullopt);
  EXPECT_EQ(server.Requests(), 1);

  // A later draw does not move a planned fetch; the next attempt draws anew.
  jitter_ = 0.0;
  EXPECT_EQ(service().Get("home")->nextRefresh, home->nextRefresh);
  service().Stop();
}

TEST_F(SubscriptionServiceTest, OtherHostsDoNotWaitForASlowSource) {
  HeldSource slow;
  StubHttpServer fast(StubHttpServer::Always(HttpAnswer(200, kProviderYaml)));
  add("slow", slow.Url("localhost"));
  add("fast", fast.Url());  // 127.0.0.1: another host
  auto slowRefresh = refreshLater("slow");
  ASSERT_TRUE(slow.WaitForRequests(1));

  // The slow source answers only after this refresh has ended.
  auto fastRefresh = refreshLater("fast");
  ASSERT_EQ(fastRefresh.wait_for(kEventWait), std::future_status::ready) << "waited for the slow source";
  auto fastView = fastRefresh.get();
  EXPECT_TRUE(fastView) << fastView.error().Text();
  slow.Release();
  auto slowView = slowRefresh.get();
  EXPECT_TRUE(slowView) << slowView.error().Text();
}

TEST_F(SubscriptionServiceTest, OneFetchAtATimePerHost) {
  HeldSource shared;
  StubHttpServer other(StubHttpServer::Always(HttpAnswer(200, kProviderYaml)));
  add("first", shared.Url("LOCALHOST") + "/1");  // the same host, however it is spelt
  add("second", shared.Url("localhost") + "/2");
  add("third", other.Url());
  auto first = refreshLater("first");
  ASSERT_TRUE(shared.WaitForRequests(1));
  auto second = refreshLater("second");
  // A later fetch of another host passes the one that waits for its host.
  auto third = refreshLater("third");
  ASSERT_EQ(third.wait_for(kEventWait), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(shared.Requests(), 1);

  shared.Release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(shared.Requests(), 2);
  EXPECT_EQ(shared.MostAtOnce(), 1);
}

// Refreshes asked for while one is waiting or running join it: one fetch,
// and every caller gets its outcome, success or failure alike.
TEST_F(SubscriptionServiceTest, RefreshesOfOneSubscriptionShareOneFetch) {
  struct Case {
    const char* what;
    std::string answer;
    std::string error;  // empty: a success
  };
  const Case cases[] = {
      {"success", HttpAnswer(200, kProviderYaml), ""},
      {"failure", HttpAnswer(503, "busy"), "subscription returned status 503"},
  };
  constexpr int kCallers = 4;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldSource source(c.answer);
    const std::string name = "s" + std::to_string(i++);
    add(name, source.Url("127.0.0.1"));
    std::vector<std::future<Result<SubscriptionView>>> callers;
    callers.push_back(refreshLater(name));
    ASSERT_TRUE(source.WaitForRequests(1));
    while (callers.size() < kCallers) callers.push_back(refreshLater(name));
    drain();
    source.Release();

    std::vector<Result<SubscriptionView>> outcomes;
    for (auto& caller : callers) outcomes.push_back(caller.get());
    EXPECT_EQ(source.Requests(), 1);
    for (const auto& outcome : outcomes) {
      ASSERT_EQ(outcome.has_value(), c.error.empty());
      if (outcome) EXPECT_EQ(outcome->state, outcomes[0]->state);
      else EXPECT_EQ(outcome.error().Text(), c.error);
    }
    EXPECT_EQ(service().Get(name)->state.failures, c.error.empty() ? 0 : 1);

    // Asked for once that refresh has ended: a fetch of its own.
    (void)refresh(name);
    EXPECT_EQ(source.Requests(), 2);
  }
}

// Stop cancels the fetch in progress, fails the one waiting for its host,
// and refuses refreshes from then on.
TEST_F(SubscriptionServiceTest, StopEndsEveryRefresh) {
  HeldSource silent;  // released only when the test ends
  add("first", silent.Url("127.0.0.1") + "/1");
  add("second", silent.Url("127.0.0.1") + "/2");
  auto first = refreshLater("first");
  ASSERT_TRUE(silent.WaitForRequests(1));
  auto second = refreshLater("second");
  drain();

  service().Stop();
  ASSERT_EQ(first.wait_for(kEventWait), std::future_status::ready);
  EXPECT_FALSE(first.get());
  ASSERT_EQ(second.wait_for(kEventWait), std::future_status::ready);
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kClosed)) << refused.error().Text();
  auto late = refreshLater("first");
  ASSERT_EQ(late.wait_for(kEventWait), std::future_status::ready);
  auto lateView = late.get();
  ASSERT_FALSE(lateView);
  EXPECT_TRUE(lateView.error().Is(ErrorCode::kClosed)) << lateView.error().Text();
  EXPECT_EQ(silent.Requests(), 1);
}

}  // namespace
}  // namespace qm::subscriptions
