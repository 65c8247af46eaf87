// The core's run state across server restarts, and the password set from the
// command line, with the built server and the core test double.

#include <gtest/gtest.h>

#include "e2e/server_process.h"
#include "routing/netns.h"

namespace qm::e2e {
namespace {

constexpr char kCoreDouble[] = QM_BUILD_DIR "/mihomo_double";
constexpr char kPassword[] = "lifecycle-password";

class CoreLifecycleTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    port_ = FreePort();
    std::filesystem::create_directories(path("core/configs"));
    writeText(path("core/configs/config.yaml"),
              "external-controller: 127.0.0.1:" + std::to_string(FreePort()) + "\nsecret: s\n");
    config_ = path("app.yaml");
    writeServerConfig("disable", "disable");
  }

  void writeServerConfig(const std::string& tcp, const std::string& udp) {
    writeText(config_, "server:\n  port: \"" + std::to_string(port_) +
                           "\"\n  host: 127.0.0.1\n  mode: release\nmihomo:\n  core_path: " + kCoreDouble +
                           "\n  config_path: " + path("core/configs/config.yaml") + "\n  working_dir: " +
                           path("core") + "\n  log_file: " + path("core/core.log") + "\n  routing:\n    tcp: " + tcp +
                           "\n    udp: " + udp + "\nlogging:\n  level: info\n  file: " + path("app.log") + "\n");
  }

  int setPassword(const std::string& password) {
    writeText(path("password.txt"), password + "\n");
    return run({kServer, "-config", config_, "-set-password"}, {}, path("password.txt")).WaitExit();
  }

  Child& startServer() {
    Child& server = run({kServer, "-c", config_});
    EXPECT_TRUE(waitListening(server, port_)) << server.Err() << server.Out();
    EXPECT_TRUE(eventually([&] { return server.Catches(SIGTERM); }));
    return server;
  }

  std::string login() {
    auto r = testing::Fetch(port_, "POST", "/api/v1/auth/login", {}, std::string(R"({"password":")") + kPassword + "\"}");
    if (!r || r->status != 200) return {};
    return nlohmann::json::parse(r->body)["data"]["token"];
  }

  std::optional<testing::HttpResponse> call(const std::string& token, std::string_view method, std::string_view target) {
    return testing::Fetch(port_, method, target, {{"Authorization", "Bearer " + token}});
  }

  pid_t corePid() { return static_cast<pid_t>(std::atoi(readText(path("core/mihomo.pid")).c_str())); }
  bool savedAutoStart() { return readText(config_).find("auto_start: true") != std::string::npos; }

  uint16_t port_ = 0;
  std::string config_;
};

TEST_F(CoreLifecycleTest, SetPasswordStoresAHashAndRefusesShortOnes) {
  EXPECT_EQ(setPassword("short"), 1);
  EXPECT_EQ(readText(config_).find("password_hash: $argon2"), std::string::npos);
  EXPECT_EQ(setPassword(kPassword), 0);
  EXPECT_NE(children_.back()->Out().find("Password updated"), std::string::npos);
  const std::string file = readText(config_);
  EXPECT_NE(file.find("password_hash: $argon2id$"), std::string::npos);
  EXPECT_EQ(file.find(kPassword), std::string::npos);

  startServer();
  EXPECT_FALSE(login().empty());
}

TEST_F(CoreLifecycleTest, ARunningCoreComesBackAfterAServerRestart) {
  ASSERT_EQ(setPassword(kPassword), 0);
  Child& first = startServer();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  auto start = call(token, "POST", "/api/v1/mihomo/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  const pid_t firstCore = corePid();
  ASSERT_GT(firstCore, 0);

  // A shutdown with the core running stops it but keeps auto_start.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
  EXPECT_TRUE(hasLine(first.Out(), "Stopping mihomo service..."));
  EXPECT_TRUE(savedAutoStart());
  EXPECT_TRUE(eventually([&] { return ::kill(firstCore, 0) != 0; })) << "the core outlived the server";

  // The next start brings the core back before serving.
  Child& second = startServer();
  const std::string again = login();
  auto status = call(again, "GET", "/api/v1/mihomo/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(statusWithoutMemory(status->body), R"({"data":{"last_exit":"","routing":"off","running":true,"state":"running"},"success":true})");
  EXPECT_NE(corePid(), firstCore);

  // An explicit stop clears auto_start, so the core stays down next time.
  auto stop = call(again, "POST", "/api/v1/mihomo/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_FALSE(savedAutoStart());
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_FALSE(hasLine(second.Out(), "Stopping mihomo service..."));
}

using routing::test_support::RunCommand;

// The TPROXY table and both policy rules, all or nothing.
bool tproxyInstalled() {
  const bool table = RunCommand("nft list table inet quillmarsh_tproxy").status == 0;
  const bool rule4 = RunCommand("ip -4 rule show").output.find("lookup 80") != std::string::npos;
  const bool rule6 = RunCommand("ip -6 rule show").output.find("lookup 80") != std::string::npos;
  return table && rule4 && rule6;
}

// Nothing of ours: no table, no policy rule, no route in our tables.
bool nothingOfOurs() {
  const std::string tables = RunCommand("nft list tables").output;
  const std::string rules = RunCommand("ip -4 rule show").output + RunCommand("ip -6 rule show").output;
  const std::string routes = RunCommand("ip -4 route show table 80").output +
                             RunCommand("ip -6 route show table 80").output +
                             RunCommand("ip -4 route show table 200").output;
  return tables.find("quillmarsh_") == std::string::npos && rules.find("lookup 80") == std::string::npos &&
         rules.find("lookup 200") == std::string::npos && routes.find("dev") == std::string::npos;
}

// The whole chain with the real kernel, in a network namespace of the test's
// own: a start through the API installs the TPROXY table and policy routing,
// a stop removes them, and so does a server shutdown with the core running.
TEST_F(CoreLifecycleTest, RoutingFollowsTheCoreInTheKernel) {
  routing::test_support::ScopedNetns netns;
  QM_REQUIRE(netns.ok(), "a network namespace of its own: " + netns.error());
  ASSERT_EQ(RunCommand("ip link set lo up").status, 0);
  auto installed = [] {
    const bool table = RunCommand("nft list table inet quillmarsh_tproxy").status == 0;
    const bool rule4 = RunCommand("ip -4 rule show").output.find("lookup 80") != std::string::npos;
    const bool rule6 = RunCommand("ip -6 rule show").output.find("lookup 80") != std::string::npos;
    EXPECT_EQ(table, rule4);
    EXPECT_EQ(table, rule6);
    return table && rule4 && rule6;
  };

  writeServerConfig("tproxy", "tproxy");
  ASSERT_EQ(setPassword(kPassword), 0);
  Child& server = startServer();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(installed());

  auto start = call(token, "POST", "/api/v1/mihomo/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  EXPECT_TRUE(installed());

  auto stop = call(token, "POST", "/api/v1/mihomo/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_FALSE(installed());

  ASSERT_EQ(call(token, "POST", "/api/v1/mihomo/start")->status, 200);
  EXPECT_TRUE(installed());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_FALSE(installed());
  EXPECT_TRUE(savedAutoStart());
}

// A core killed from outside takes its routing along at once, and comes back
// with it a moment later.
TEST_F(CoreLifecycleTest, ACoreKilledFromOutsideTakesItsRoutingAlong) {
  routing::test_support::ScopedNetns netns;
  QM_REQUIRE(netns.ok(), "a network namespace of its own: " + netns.error());
  ASSERT_EQ(RunCommand("ip link set lo up").status, 0);
  writeServerConfig("tproxy", "tproxy");
  ASSERT_EQ(setPassword(kPassword), 0);
  Child& server = startServer();
  const std::string token = login();
  ASSERT_EQ(call(token, "POST", "/api/v1/mihomo/start")->status, 200);
  ASSERT_TRUE(tproxyInstalled());
  const pid_t first = corePid();

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(eventually([] { return nothingOfOurs(); }));
  EXPECT_TRUE(eventually([&] { return corePid() > 0 && corePid() != first && tproxyInstalled(); }));
  EXPECT_TRUE(eventually([&] {
    auto status = call(token, "GET", "/api/v1/mihomo/status");
    return status && statusWithoutMemory(status->body) ==
                          R"({"data":{"last_exit":"signal: Killed","routing":"installed","running":true,"state":"running"},"success":true})";
  }));
  // The core brought back is stopped with the server, like the first one.
  const pid_t second = corePid();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; })) << "the core outlived the server";
}

// A core that exits at once fails the start with its own words, and no
// routing is left for it; nor does auto_start say it should run.
TEST_F(CoreLifecycleTest, ACoreThatExitsAtOnceFailsTheStart) {
  routing::test_support::ScopedNetns netns;
  QM_REQUIRE(netns.ok(), "a network namespace of its own: " + netns.error());
  ASSERT_EQ(RunCommand("ip link set lo up").status, 0);
  writeServerConfig("tproxy", "tproxy");
  ASSERT_EQ(setPassword(kPassword), 0);
  Child& server = run({kServer, "-c", config_}, {"QM_DOUBLE_EXIT_AT_ONCE=1"});
  ASSERT_TRUE(waitListening(server, port_));
  const std::string token = login();
  for (int i = 0; i < 3; ++i) {
    auto start = call(token, "POST", "/api/v1/mihomo/start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 500);
    EXPECT_TRUE(start->body.starts_with(R"({"error":"mihomo not ready: mihomo exited during start-up: exit status 1: time=)"))
        << start->body;
    EXPECT_NE(start->body.find("test double told to exit at once"), std::string::npos);
    EXPECT_TRUE(nothingOfOurs());
  }
  EXPECT_FALSE(savedAutoStart());
  auto stop = call(token, "POST", "/api/v1/mihomo/stop");
  EXPECT_EQ(stop->status, 500);
  EXPECT_EQ(stop->body, R"({"error":"mihomo is not running"})");
}

// The server and the core are killed, the modes set to "disable": the next
// start removes what the dead ones left, and nothing comes back.
TEST_F(CoreLifecycleTest, RoutingOfAKilledServerIsGoneAtTheNextStart) {
  routing::test_support::ScopedNetns netns;
  QM_REQUIRE(netns.ok(), "a network namespace of its own: " + netns.error());
  ASSERT_EQ(RunCommand("ip link set lo up").status, 0);
  writeServerConfig("tproxy", "tproxy");
  ASSERT_EQ(setPassword(kPassword), 0);
  Child& first = startServer();
  ASSERT_EQ(call(login(), "POST", "/api/v1/mihomo/start")->status, 200);
  ASSERT_TRUE(tproxyInstalled());
  const pid_t core = corePid();
  first.Signal(SIGKILL);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    // Whoever inherits the core may not collect it at once: a zombie is gone enough.
    const std::string stat = readText("/proc/" + std::to_string(core) + "/stat");
    const size_t close = stat.rfind(')');
    return first.Exited() && (close == std::string::npos || stat.substr(close + 2, 1) == "Z");
  }));
  ASSERT_TRUE(tproxyInstalled());  // what a killed server leaves

  writeServerConfig("disable", "disable");
  Child& second = startServer();
  EXPECT_TRUE(nothingOfOurs());
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_TRUE(nothingOfOurs());
}

}  // namespace
}  // namespace qm::e2e
