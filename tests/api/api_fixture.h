#pragma once

// A whole API on a real server on loopback: a configuration in a temporary
// folder whose core is the project's core test double, the supervisor over a
// routing layer that only records calls, the sign-in, and every route.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/auth_service.h"
#include "api/routes.h"
#include "config/config.h"
#include "core/core_gate.h"
#include "core/mihomo_service.h"
#include "http/server.h"
#include "subscriptions/subscription_service.h"
#include "support/fake_inspector.h"
#include "support/http_client.h"
#include "support/recording_routing.h"
#include "support/temp_dir.h"
#include "web/dashboard.h"

namespace qm::testing {

inline constexpr char kCoreSecret[] = "core-secret";
inline constexpr char kPassword[] = "correct horse";

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = dir_.path();
    const std::string coreConfig = root + "/configs/config.yaml";
    std::filesystem::create_directories(root + "/configs");
    controllerPort_ = FreePort();
    std::ofstream(coreConfig) << "external-controller: 127.0.0.1:" << controllerPort_ << "\nsecret: " << kCoreSecret
                              << "\ntun:\n  enable: false\n";
    config::Config config = config::defaultConfig();
    config.Mihomo.CorePath = std::string(QM_BUILD_DIR) + "/mihomo_double";
    config.Mihomo.ConfigPath = coreConfig;
    config.Mihomo.WorkingDir = root;
    config.Mihomo.LogFile = root + "/core.log";
    config.Mihomo.Routing.TCP = "disable";
    config.Mihomo.Routing.UDP = "disable";
    config.Mihomo.APIURL = "http://127.0.0.1:" + std::to_string(controllerPort_);
    config.Mihomo.APISecret = kCoreSecret;
    config.Logging.File = "";
    // Never the real echo service: tests that need one start it on loopback.
    config.PublicAddress = {"http://127.0.0.1:1", "http://127.0.0.1:1", 5};
    Configure(config);
    store_ = std::make_unique<config::ConfigStore>(config, root + "/app.yaml");
    // Never the host's cgroups: a core with a memory limit gets none here.
    mihomo_ = std::make_unique<core::MihomoService>(*store_, routing_, core::SupervisorPolicy{}, NoCgroup());
    gate_ = std::make_unique<core::CoreGate>(*mihomo_);
    auth_ = std::make_unique<api::AuthService>(*store_);
    router_ = std::make_unique<http::Router>();
    AddRoutes(*router_);
    subscriptions::ServiceHooks hooks;
    hooks.coreRunning = [this] { return mihomo_->GetStatus() == "running"; };
    subscriptions_ =
        std::make_unique<subscriptions::SubscriptionService>(*store_, root + "/subscriptions-state.json", hooks);
    handlers_ = api::Setup(*router_, *mihomo_, *gate_, *store_, *auth_, *subscriptions_, &inspector_);
    web::AddDashboard(*router_, web::FileTree({}), "");
    server_ = std::make_unique<http::Server>(*router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    server_->Start([](const Error& e) { ADD_FAILURE() << e.Text(); });
    port_ = server_->Port();
  }

  void TearDown() override {
    if (mihomo_ && mihomo_->GetStatus() == "running") (void)mihomo_->Stop(false);
    if (subscriptions_) subscriptions_->Stop();
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
  }

  // Hooks for a test's own settings and routes, before the API is built.
  virtual void Configure(config::Config&) {}
  virtual void AddRoutes(http::Router&) {}

  // Sets the password and returns a fresh token.
  std::string SignIn() {
    if (!auth_->PasswordSet()) {
      auto r = auth_->Setup(kPassword);
      EXPECT_EQ(r.outcome, api::AuthService::SetupOutcome::kDone);
    }
    auto login = auth_->Login(kPassword, "127.0.0.1");
    EXPECT_EQ(login.outcome, api::AuthService::LoginOutcome::kDone);
    return login.token;
  }

  std::optional<HttpResponse> Call(std::string_view method, std::string_view target, const std::string& token,
                                   std::string_view body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return Fetch(port_, method, target, headers, body);
  }

  std::string NoCgroup() const { return dir_.path().string() + "/no-cgroup"; }
  static nlohmann::json Json(const HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  TempDir dir_;
  uint16_t controllerPort_ = 0;
  RecordingRouting routing_;
  // The diagnostics never read the host's firewall.
  FakeInspector inspector_;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<core::MihomoService> mihomo_;
  std::unique_ptr<core::CoreGate> gate_;
  std::unique_ptr<api::AuthService> auth_;
  std::unique_ptr<http::Router> router_;
  // Its schedule is not started: tests fetch through the refresh endpoint.
  std::unique_ptr<subscriptions::SubscriptionService> subscriptions_;
  std::unique_ptr<api::Handlers> handlers_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace qm::testing
