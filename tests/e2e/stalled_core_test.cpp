// A core whose controller accepts requests and never answers them (but for
// /version, which made its start succeed): the administrator can still sign
// in and see the status, and the server still shuts down, with the built
// server and the core test double.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/fs.h"
#include "e2e/server_process.h"

namespace qm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kCoreDouble[] = QM_BUILD_DIR "/mihomo_double";
constexpr char kPassword[] = "stalled-password";
constexpr int kStalledRequests = 6;

// Established IPv4 connections whose remote end is port, from /proc/net/tcp.
int connectionsTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    // "sl local_address rem_address st ...": the remote address and the state.
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (remote.ends_with(fmt::format(":{:04X}", port)) && state == "01") ++count;
  }
  return count;
}

class StalledCoreTest : public ServerProcessTest {};

TEST_F(StalledCoreTest, SignInStatusAndShutdownDoNotWaitForTheCore) {
  const uint16_t controllerPort = testing::FreePort();
  const uint16_t port = testing::FreePort();
  std::filesystem::create_directories(path("core/configs"));
  writeText(path("core/configs/config.yaml"), "external-controller: 127.0.0.1:" + std::to_string(controllerPort) + "\n");
  const std::string config = path("app.yaml");
  writeText(config, "server:\n  port: \"" + std::to_string(port) + "\"\n  host: 127.0.0.1\n  mode: release\n"
                    "mihomo:\n  core_path: " + std::string(kCoreDouble) + "\n  config_path: " +
                    path("core/configs/config.yaml") + "\n  working_dir: " + path("core") +
                    "\n  routing:\n    tcp: disable\n    udp: disable\nlogging:\n  level: info\n  file: " +
                    path("app.log") + "\n");
  writeText(path("password.txt"), std::string(kPassword) + "\n");
  ASSERT_EQ(run({kServer, "-config", config, "-set-password"}, {}, path("password.txt")).WaitExit(), 0);

  Child& server = run({kServer, "-c", config}, {"QM_DOUBLE_STALL=1"});
  ASSERT_TRUE(waitListening(server, port)) << server.Err() << server.Out();
  ASSERT_TRUE(eventually([&] { return server.Catches(SIGTERM); }));
  const std::string loginBody = std::string(R"({"password":")") + kPassword + "\"}";
  auto login = testing::Fetch(port, "POST", "/api/v1/auth/login", {}, loginBody);
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string token = nlohmann::json::parse(login->body)["data"]["token"];
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + token};
  auto start = testing::Fetch(port, "POST", "/api/v1/mihomo/start", {bearer});
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;

  std::vector<std::unique_ptr<testing::TestConnection>> stalled;
  for (int i = 0; i < kStalledRequests; ++i) {
    auto& c = stalled.emplace_back(std::make_unique<testing::TestConnection>(port));
    ASSERT_TRUE(c->Send(testing::RawRequest("GET", "/api/v1/mihomo/api/traffic", {bearer})));
  }
  // Each stalled request reaches the silent controller.
  ASSERT_TRUE(eventually([&] { return connectionsTo(controllerPort) >= kStalledRequests; }));

  for (int round = 0; round < 3; ++round) {
    auto before = std::chrono::steady_clock::now();
    auto status = testing::Fetch(port, "GET", "/api/v1/mihomo/status", {bearer});
    ASSERT_TRUE(status);
    EXPECT_EQ(statusWithoutMemory(status->body), R"({"data":{"last_exit":"","routing":"off","running":true,"state":"running"},"success":true})");
    auto again = testing::Fetch(port, "POST", "/api/v1/auth/login", {}, loginBody);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }

  const auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  // The core's stop, then at most the five seconds' grace for open requests.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
}

}  // namespace
}  // namespace qm::e2e
