/*
 * Exercises the subscriptions HTTP API end to end through ApiFixture, with each test signing in
 * once and sending its requests under /api/v1/subscriptions with that token. Tests check status
 * codes, exact JSON bodies, the configuration saved to disk and the provider files under
 * proxy_providers. StubHttpServer instances act as the remote subscription source, and a test can
 * change their answer between refreshes. The last test starts the core and reads its per-provider
 * reload count from the controller, to show that only a changed file the core's configuration
 * names is reloaded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/api_fixture.h"
#include "common/fs.h"
#include "support/stub_http_server.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A one-proxy provider document; a successful refresh is expected to write it byte for byte and
// report a proxy_count of 1.
constexpr char kProviderYaml[] = "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n";

class SubscriptionsApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // The token is kept so every Do call is signed; a Call made with an empty token gets 401, as
    // the error test checks.
    token_ = SignIn();
  }
  std::optional<HttpResponse> Do(std::string_view method, const std::string& path, std::string_view body = {}) {
    // An empty path addresses the collection, and "/home" or "/home/refresh" addresses one member.
    return Call(method, "/api/v1/subscriptions" + path, token_, body);
  }
  static std::string entry(const std::string& name, const std::string& url, const std::string& file) {
    // Only the three required fields are sent, so interval and enabled take the server's defaults,
    // which the first test reads back as 720 and true.
    return json{{"name", name}, {"url", url}, {"provider_file", file}}.dump();
  }
  // The core's own count of reloads of a provider.
  int coreReloads(const std::string& provider) {
    // Asks the core's controller directly with the core secret, bypassing the API under test.
    auto r = Fetch(controllerPort_, "GET", "/providers/proxies/" + provider,
                   {{"Authorization", std::string("Bearer ") + kCoreSecret}});
    // A non-200 answer and a body without "updates" both give -1.
    if (!r || r->status != 200) return -1;
    return json::parse(r->body, nullptr, false).value("updates", -1);
  }
  void waitForController() {
    // Polls every 20 ms until the lookup of "none" yields 0, for at most 10 seconds, and returns
    // without failing once the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (coreReloads("none") != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  std::string token_;
};

// The whole body is compared as text, so key order and spacing in the JSON must match exactly.
void check(const std::optional<HttpResponse>& r, int status, const std::string& body) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
}

TEST_F(SubscriptionsApi, AddListEditRefreshAndDelete) {
  StubHttpServer provider(StubHttpServer::Always(HttpAnswer(200, kProviderYaml)));
  check(Do("GET", ""), 200, R"({"data":[],"success":true})");
  check(Do("POST", "", entry("home", provider.Url() + "/s", "home.yaml")), 201,
        R"({"message":"Subscription created"})");

  auto list = Do("GET", "");
  ASSERT_TRUE(list);
  const json listed = Json(*list)["data"][0];
  EXPECT_EQ(listed["name"], "home");
  EXPECT_EQ(listed["interval"], 720);
  EXPECT_EQ(listed["enabled"], true);
  EXPECT_EQ(listed["last_attempt"], 0);
  EXPECT_EQ(listed["outcome"], "");
  EXPECT_TRUE(listed["next_refresh"].is_null());  // this fixture runs no schedule

  // A partial body changes only interval and enabled; the saved entry below still has the URL and
  // file given at creation.
  check(Do("PUT", "/home", R"({"interval":30,"enabled":false})"), 200, R"({"message":"Subscription updated"})");
  // Reads the configuration file back from disk rather than the in-memory store, so the edit must
  // have been persisted.
  const auto saved = config::Load(store_->Path());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Subscriptions.size(), 1u);
  EXPECT_EQ(saved->Subscriptions[0],
            (config::SubscriptionConfig{"home", provider.Url() + "/s", "home.yaml", 30, false}));

  // A refresh fetches the source at once and answers with the new state.
  auto refreshed = Do("POST", "/home/refresh");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, 200) << refreshed->body;
  const json data = Json(*refreshed)["data"];
  EXPECT_EQ(data["outcome"], "updated");
  EXPECT_EQ(data["proxy_count"], 1);
  EXPECT_EQ(data["succeeded"], true);
  EXPECT_EQ(ReadFile(dir_ / "proxy_providers/home.yaml").value_or(""), kProviderYaml);

  check(Do("DELETE", "/home"), 200, R"({"message":"Subscription deleted"})");
  check(Do("GET", ""), 200, R"({"data":[],"success":true})");
  // The provider file stays: the core's configuration may still name it.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "proxy_providers/home.yaml"));
}

TEST_F(SubscriptionsApi, AnswersEveryErrorWithItsStatus) {
  check(Do("POST", "", entry("home", "https://sub.example/s", "home.yaml")), 201,
        R"({"message":"Subscription created"})");
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string error;  // the start of the "error" text
  };
  // All cases run against the one "home" subscription created above; the two 409 cases depend on
  // it existing.
  const Case cases[] = {
      {"POST", "", "{", 400, "invalid request: "},
      {"POST", "", R"({"name":1})", 400, "invalid request: "},
      {"POST", "", entry("a/b", "https://s.example", "a.yaml"), 400, "invalid subscription name"},
      {"POST", "", entry("a", "ftp://s.example", "a.yaml"), 400, "invalid URL: must be an http:// or https:// address"},
      {"POST", "", entry("a", "https://s.example", "a.json"), 400, "only yaml files are allowed"},
      {"POST", "", entry("a", "https://s.example", "../configs/config.yaml"), 400, "invalid filename"},
      {"POST", "", R"({"name":"a","url":"https://s.example","provider_file":"a.yaml","interval":14})", 400,
       "interval must be between 15 and 43200 minutes"},
      {"POST", "", entry("home", "https://s.example", "b.yaml"), 409, "subscription already exists"},
      {"POST", "", entry("b", "https://s.example", "home.yaml"), 409, "provider file already used by subscription home"},
      {"PUT", "/none", R"({"interval":60})", 404, "subscription not found"},
      {"PUT", "/home", R"({"url":"gopher://s.example"})", 400, "invalid URL"},
      {"PUT", "/home", R"({"enabled":"yes"})", 400, "invalid request: "},
      {"DELETE", "/none", "", 404, "subscription not found"},
      {"POST", "/none/refresh", "", 404, "subscription not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto r = Do(c.method, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Only the start of "error" is compared, so the parser detail after "invalid request: " may
    // vary.
    EXPECT_TRUE(Json(*r).value("error", "").starts_with(c.error)) << r->body;
  }
  auto unsigned_ = Call("GET", "/api/v1/subscriptions", "");
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->status, 401);
}

TEST_F(SubscriptionsApi, FailedRefreshIsABadGatewayAndKeepsTheFile) {
  // Atomic because the test writes it while the stub's handler reads it.
  std::atomic<bool> failing{false};
  StubHttpServer provider([&](const std::string&, StubConnection& c) {
    c.Send(failing ? HttpAnswer(500, "oops") : HttpAnswer(200, kProviderYaml));
  });
  ASSERT_EQ(Do("POST", "", entry("home", provider.Url(), "home.yaml"))->status, 201);
  ASSERT_EQ(Do("POST", "/home/refresh")->status, 200);
  failing = true;
  // A 500 from the source becomes a 502 whose error text carries the upstream status.
  check(Do("POST", "/home/refresh"), 502, R"({"error":"subscription returned status 500"})");
  // The file from the earlier success stays in place.
  EXPECT_EQ(ReadFile(dir_ / "proxy_providers/home.yaml").value_or(""), kProviderYaml);
  const json listed = Json(*Do("GET", ""))["data"][0];
  EXPECT_EQ(listed["succeeded"], false);
  EXPECT_EQ(listed["outcome"], "subscription returned status 500");
  // proxy_count keeps the last successful count, while succeeded and outcome describe the failed
  // attempt.
  EXPECT_EQ(listed["proxy_count"], 1);
}

TEST_F(SubscriptionsApi, RefreshDuringShutdownIsUnavailable) {
  StubHttpServer provider(StubHttpServer::Always(HttpAnswer(200, kProviderYaml)));
  ASSERT_EQ(Do("POST", "", entry("home", provider.Url(), "home.yaml"))->status, 201);
  // Stops only the subscription service; the API itself still answers.
  subscriptions_->Stop();
  check(Do("POST", "/home/refresh"), 503, R"({"error":"server is shutting down"})");
  // Zero requests show the refresh is refused before any fetch.
  EXPECT_EQ(provider.Requests(), 0);
}

// When the running core's active configuration names the provider file, a
// changed file is reloaded through the core's controller at once; an
// unchanged one is not.
TEST_F(SubscriptionsApi, ChangedProviderIsReloadedByTheRunningCore) {
  // Appends a file-type provider named home-provider, pointing at home.yaml, to the core's
  // configuration before starting it.
  const std::string coreConfig = store_->Snapshot()->Mihomo.ConfigPath;
  std::ofstream(coreConfig, std::ios::app) << "proxy-providers:\n  home-provider:\n    type: file\n"
                                              "    path: ./proxy_providers/home.yaml\n";
  ASSERT_TRUE(mihomo_->Start());
  waitForController();
  // The version is written into the proxy name, so changing it changes the bytes the source
  // serves.
  std::atomic<int> version{1};
  StubHttpServer provider([&](const std::string&, StubConnection& c) {
    c.Send(HttpAnswer(200, "proxies:\n  - {name: v" + std::to_string(version.load()) + ", type: ss, server: h, port: 1}\n"));
  });
  ASSERT_EQ(Do("POST", "", entry("home", provider.Url(), "home.yaml"))->status, 201);
  // other.yaml is not named in the core's configuration.
  ASSERT_EQ(Do("POST", "", entry("other", provider.Url(), "other.yaml"))->status, 201);

  ASSERT_EQ(Do("POST", "/home/refresh")->status, 200);
  // The first refresh writes a new file, giving one reload.
  EXPECT_EQ(coreReloads("home-provider"), 1);
  ASSERT_EQ(Do("POST", "/home/refresh")->status, 200);  // unchanged
  // Writing identical bytes again triggers no reload.
  EXPECT_EQ(coreReloads("home-provider"), 1);
  // The served proxy name becomes v2, so the file content differs and the count rises to 2.
  version = 2;
  ASSERT_EQ(Do("POST", "/home/refresh")->status, 200);
  EXPECT_EQ(coreReloads("home-provider"), 2);
  // A file the configuration does not name is no provider of the core.
  ASSERT_EQ(Do("POST", "/other/refresh")->status, 200);
  EXPECT_EQ(coreReloads("other"), 0);
}

}  // namespace
}  // namespace qm::testing
