/*
 * Tests the HTTP handlers under /api/v1/mihomo through ApiFixture: start, stop, restart and
 * status, the pass-through to the core's controller, core-version and dashboard-info. Most checks
 * compare whole JSON bodies. Because nlohmann::json keeps object keys sorted, the expected strings
 * list their keys alphabetically. MihomoApi signs in once per test, and every Do call sends that
 * token. Tests change settings with store_->Modify between requests and expect the next request to
 * see the change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "common/fs.h"

namespace qm::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MihomoApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // The token is kept for the whole test, so every Do call goes through the signed-in path.
    token_ = SignIn();
  }
  std::optional<HttpResponse> Do(std::string_view method, std::string_view target) {
    return Call(method, target, token_);
  }
  // Waits until the core's controller answers, so pass-through tests do not race its start.
  void WaitForController() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // This asks the core's controller directly on controllerPort_ with kCoreSecret, not through
      // the app's server, so a 200 means the core itself is ready. Polling every 20 ms for 10 s
      // allows about 500 tries.
      auto r = Fetch(controllerPort_, "GET", "/version", {{"Authorization", std::string("Bearer ") + kCoreSecret}});
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    // FAIL() returns only from this helper. The calling test then goes on, and its own checks
    // fail.
    FAIL() << "the core's controller never answered";
  }
  // The status of a running core without its memory, which changes from
  // one poll to the next; a running core must show some.
  std::string RunningStatus() {
    auto r = Do("GET", "/api/v1/mihomo/status");
    // No expected document equals this text, so the caller's EXPECT_EQ fails and prints it.
    if (!r) return "<no answer>";
    json body = Json(*r);
    const json& memory = body["data"]["memory_bytes"];
    // is_number_unsigned rejects negative and floating-point values, so only a positive whole byte
    // count passes.
    EXPECT_TRUE(memory.is_number_unsigned() && memory.get<uint64_t>() > 0) << r->body;
    // With the changing field removed, the rest of the document can be compared byte for byte.
    body["data"].erase("memory_bytes");
    return body.dump();
  }
  bool savedAutoStart() {
    // This reads the saved file, not the in-memory store, so it proves that start and stop
    // persisted AutoStart. A file that cannot be loaded counts as false.
    auto loaded = config::Load(store_->Path());
    return loaded && loaded->Mihomo.AutoStart;
  }
  std::string token_;
};

TEST_F(MihomoApi, StartStopRestartAndStatus) {
  auto start = Do("POST", "/api/v1/mihomo/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);
  EXPECT_EQ(start->body, R"({"message":"Mihomo service started"})");
  EXPECT_EQ(RunningStatus(), R"({"data":{"last_exit":"","routing":"off","running":true,"state":"running"},"success":true})");
  EXPECT_TRUE(savedAutoStart());

  auto restart = Do("POST", "/api/v1/mihomo/restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, R"({"message":"Mihomo service restarted"})");
  EXPECT_TRUE(savedAutoStart());

  auto stop = Do("POST", "/api/v1/mihomo/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, R"({"message":"Mihomo service stopped"})");
  // A stopped core's status carries no memory_bytes, so the body is compared whole without
  // RunningStatus.
  EXPECT_EQ(Do("GET", "/api/v1/mihomo/status")->body, R"({"data":{"last_exit":"","routing":"off","running":false,"state":"stopped"},"success":true})");
  EXPECT_FALSE(savedAutoStart());

  auto again = Do("POST", "/api/v1/mihomo/stop");
  ASSERT_TRUE(again);
  // A second stop is a server error, and its text names the state.
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(again->body, R"({"error":"mihomo is not running"})");
}

// The status tells when the core runs with the last working configuration
// in place of the active one, so the dashboard can say so.
TEST_F(MihomoApi, StatusNamesAFallbackToTheLastWorkingConfiguration) {
  ASSERT_EQ(Do("POST", "/api/v1/mihomo/start")->status, 200);
  // The core is stopped behind the handler's back. An invalid key is then appended to the active
  // configuration, so RestoreState reports failure. Yet the status below shows the core running,
  // with the reason in "fallback".
  ASSERT_TRUE(mihomo_->Stop(false).has_value());
  std::ofstream(store_->Get().Mihomo.ConfigPath, std::ios::app) << "\ninvalid: true\n";
  ASSERT_FALSE(mihomo_->RestoreState().has_value());
  EXPECT_EQ(RunningStatus(),
            R"({"data":{"fallback":"configuration test failed: invalid config: key 'invalid' is not allowed",)"
            R"("last_exit":"","routing":"off","running":true,"state":"running"},"success":true})");
  // After a stop, the fallback field is gone again.
  ASSERT_EQ(Do("POST", "/api/v1/mihomo/stop")->status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/mihomo/status")->body,
            R"({"data":{"last_exit":"","routing":"off","running":false,"state":"stopped"},"success":true})");
}

// With a memory limit that no cgroup can hold, the status says why; the
// core runs with GOMEMLIMIT alone.
TEST_F(MihomoApi, StatusSaysWhyNoCgroupHoldsTheCore) {
  // A limit of 64 is set and NoCgroup() points at a folder with no cgroup.controllers. The reason
  // text embeds that path twice: once in the summary and once in the failed open.
  store_->Modify([](config::Config& c) { c.Mihomo.MemoryLimit = 64; });
  ASSERT_EQ(Do("POST", "/api/v1/mihomo/start")->status, 200);
  const std::string reason = "no cgroup v2 at " + NoCgroup() + ": open " + NoCgroup() +
                             "/cgroup.controllers: No such file or directory";
  // json(...).dump() builds the expected text with sorted keys, matching RunningStatus.
  EXPECT_EQ(RunningStatus(), json({{"data", {{"last_exit", ""}, {"memory_cgroup_error", reason}, {"routing", "off"}, {"running", true},
                                             {"state", "running"}}},
                                   {"success", true}})
                                 .dump());
}

TEST_F(MihomoApi, StartFailureIsReportedWithTheSupervisorsText) {
  // A core binary that does not exist fails the start. The status stays "stopped", and last_exit
  // stays empty.
  store_->Modify([](config::Config& c) { c.Mihomo.CorePath = "/nonexistent/mihomo"; });
  auto start = Do("POST", "/api/v1/mihomo/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 500);
  EXPECT_TRUE(Json(*start)["error"].get<std::string>().starts_with("failed to start mihomo: ")) << start->body;
  // The failed start leaves no running state behind.
  EXPECT_EQ(Do("GET", "/api/v1/mihomo/status")->body, R"({"data":{"last_exit":"","routing":"off","running":false,"state":"stopped"},"success":true})");
}

TEST_F(MihomoApi, PassThroughRelaysTheCoresAnswer) {
  auto notRunning = Do("GET", "/api/v1/mihomo/api/version");
  ASSERT_TRUE(notRunning);
  // Before any start, the pass-through refuses with 400 and includes the supervisor's state.
  EXPECT_EQ(notRunning->status, 400);
  EXPECT_EQ(notRunning->body, R"({"error":"mihomo is not running","status":"stopped","success":false})");

  ASSERT_EQ(Do("POST", "/api/v1/mihomo/start")->status, 200);
  WaitForController();
  // The query string travels with the path. A 200 with "meta":true shows the answer came from the
  // core's /version.
  auto version = Do("GET", "/api/v1/mihomo/api/version?x=1");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(Json(*version)["meta"], true) << version->body;
  // find(...) == 0 accepts a Content-Type with parameters after the media type.
  EXPECT_EQ(version->Header("Content-Type").value_or("").find("application/json"), 0u);

  // A wrong secret: the core's 401 and its body come through unchanged.
  store_->Modify([](config::Config& c) { c.Mihomo.APISecret = "wrong"; });
  auto refused = Do("GET", "/api/v1/mihomo/api/version");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(refused->body.empty());

  // No controller address: the request cannot be sent.
  store_->Modify([](config::Config& c) { c.Mihomo.APIURL = ""; });
  auto unreachable = Do("GET", "/api/v1/mihomo/api/version");
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->status, 503);
  EXPECT_EQ(unreachable->body, R"({"error":"Failed to connect to Mihomo API","success":false})");
}

TEST_F(MihomoApi, CoreVersion) {
  auto version = Do("GET", "/api/v1/mihomo/core-version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  const std::string text = Json(*version)["data"]["version"];
  // The double reports "test-double". A trailing line feed from its output must not appear in the
  // version.
  EXPECT_NE(text.find("test-double"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  struct Case {
    std::string corePath;
    std::string errorPrefix;
  };
  // The cases are an empty path, a missing binary, and "false", which exits with status 1. Only
  // the error prefix is compared, because the tail carries system text.
  const Case cases[] = {
      {"", "core path not configured"},
      {"/nonexistent/mihomo", "failed to get core version: "},
      {"false", "failed to get core version: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corePath);
    store_->Modify([&](config::Config& config) { config.Mihomo.CorePath = c.corePath; });
    auto r = Do("GET", "/api/v1/mihomo/core-version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(Json(*r)["error"].get<std::string>().starts_with(c.errorPrefix)) << r->body;
    EXPECT_EQ(Json(*r)["success"], false);
  }
}

// A core whose -v never ends holds up neither sign-in nor the other
// requests: the version runs on a thread of its own, once for the callers
// that queue behind it.
TEST_F(MihomoApi, AHangingCoreVersionDelaysNoSignIn) {
  const std::string core = dir_.path().string() + "/hanging-core";
  // This stands in for a core whose -v never returns. The script replaces itself with a 60 s
  // sleep.
  std::ofstream(core) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(core, std::filesystem::perms::owner_all);
  store_->Modify([&](config::Config& c) { c.Mihomo.CorePath = core; });

  // Eight concurrent callers all wait on the same hanging version call.
  constexpr int kCallers = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto r = Do("GET", "/api/v1/mihomo/core-version");
      EXPECT_TRUE(r && r->status == 500);
      ++answered;
    });
  }
  // Sign-in and dashboard-info must both answer while all eight callers are still blocked.
  auto login = Call("POST", "/api/v1/auth/login", "", R"({"password":"correct horse"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/mihomo/dashboard-info")->status, 200);
  // Both answered while the first -v was still within its 5 s.
  EXPECT_EQ(answered, 0);
  // join waits for the callers' 500 answers, so no thread outlives the fixture.
  for (auto& t : callers) t.join();
}

TEST_F(MihomoApi, DashboardInfo) {
  struct Case {
    std::string apiURL;
    std::string port;
  };
  // The expected ports come from the URL: an explicit port is kept, and no port or an empty URL
  // gives "9090". The bracketed IPv6 form gives an empty port, and a path after the port stays
  // attached, so "…:9090/base" gives "9090/base".
  const Case cases[] = {
      {"http://127.0.0.1:9091", "9091"},
      {"http://127.0.0.1", "9090"},
      {"", "9090"},
      {"http://[::1]:9090", ""},
      {"http://127.0.0.1:9090/base", "9090/base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiURL);
    store_->Modify([&](config::Config& config) { config.Mihomo.APIURL = c.apiURL; });
    auto r = Do("GET", "/api/v1/mihomo/dashboard-info");
    ASSERT_TRUE(r);
    EXPECT_EQ(Json(*r)["data"]["port"], c.port);
    EXPECT_EQ(Json(*r)["data"]["secret"], kCoreSecret);
    // Before the ui folder exists, dashboards is null rather than an empty list.
    EXPECT_TRUE(Json(*r)["data"]["dashboards"].is_null());
  }

  const std::string ui = dir_.path().string() + "/ui";
  std::filesystem::create_directories(ui + "/zashboard");
  std::filesystem::create_directories(ui + "/metacubexd");
  // The plain file is left out; only directories are listed, and they come in name order.
  std::ofstream(ui + "/readme.txt") << "not a dashboard";
  auto listed = Do("GET", "/api/v1/mihomo/dashboard-info");
  ASSERT_TRUE(listed);
  EXPECT_EQ(Json(*listed)["data"]["dashboards"], json({"metacubexd", "zashboard"}));
}

}  // namespace
}  // namespace qm::testing
