// What makes a start succeed, what happens when the core dies on its own, and
// what a dead core leaves behind.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/service_fixture.h"
#include "support/http_client.h"

namespace qm::core {
namespace {

using namespace test_support;

class SupervisionTest : public MihomoServiceTest {
 protected:
  // A core configuration whose controller listens on port (0: none).
  void writeCoreConfig(uint16_t port, const std::string& secret = "s") {
    std::ofstream(workDir_ + "/config.yaml", std::ios::trunc)
        << "external-controller: 127.0.0.1:" << port << "\nsecret: " << secret << "\n";
  }

  void useService(SupervisorPolicy policy) {
    service_ = std::make_unique<MihomoService>(*store_, routing_, policy);
  }

  std::string state() { return service_->GetState().state; }

  // Waits for the core that replaces pid to run with its routing.
  pid_t awaitRestart(pid_t pid, size_t setups) {
    pid_t next = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
          next = filePid(pidPath());
          return next > 0 && next != pid && alive(next) && state() == "running" &&
                 routing_.setups().size() == setups;
        },
        10s));
    return next;
  }
};

TEST_F(SupervisionTest, StartWaitsUntilTheCoreAnswers) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string knobs;
    std::string error;  // glob; empty: the start succeeds
    std::chrono::milliseconds atLeast;
  };
  // A socket that accepts connections and never answers: the double cannot
  // bind the controller there, and a GET to it hangs.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  UniqueFd muteFd(mute);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 16), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t mutePort = ntohs(addr.sin_port);

  const Case cases[] = {
      {"controller answers", [&] { writeCoreConfig(testing::FreePort()); }, "", "", 0ms},
      {"controller answers though the secret is wrong",
       [&] {
         // The double reads its secret from the file, so the file the
         // supervisor reads must differ: the double's knob overrides it.
         writeCoreConfig(testing::FreePort(), "ours");
       },
       "QM_DOUBLE_SECRET=theirs", "", 0ms},
      {"controller never answers", [&] { writeCoreConfig(mutePort); }, "",
       "mihomo not ready: timeout waiting for mihomo to be ready", 1500ms},
      {"no controller, the core stays", [&] { writeCoreConfig(0); }, "", "", 1000ms},
      {"no controller, the core dies within the second", [&] { writeCoreConfig(0); }, "QM_DOUBLE_EXIT_AFTER_MS=300",
       "mihomo not ready: mihomo exited during start-up: exit status 3: *msg=\"test double told to exit\"", 300ms},
  };
  useService({.readyTimeout = 1500ms, .settleTime = 1000ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    setCore(c.knobs.empty() ? kDouble : doubleWith("knobs.sh", c.knobs));
    setModes("tproxy", "tproxy");
    routing_.reset();
    // Nothing to go back to: each start stands or falls on its own file.
    fs::remove(ConfigGuard::LastGoodPath(workDir_));
    const auto began = std::chrono::steady_clock::now();
    auto started = service_->Start();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.atLeast);
    if (c.error.empty()) {
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      EXPECT_EQ(routing_.setups().size(), 1u);
      EXPECT_LT(took, 1500ms);
      ASSERT_TRUE(service_->Stop(true).has_value());
      continue;
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(globMatch(started.error().Text(), c.error)) << started.error().Text();
    EXPECT_TRUE(routing_.setups().empty());
    EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
    EXPECT_FALSE(savedAutoStart());
  }
}

// kill -9 from outside: the routing goes at once, then the core comes back.
TEST_F(SupervisionTest, ACoreThatDiesLosesItsRoutingAndComesBack) {
  setModes("tproxy", "tproxy");
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t pid = filePid(pidPath());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return routing_.cleanups() == 1; }, 5s));
  const pid_t next = awaitRestart(pid, 2);
  EXPECT_TRUE(alive(next));
  EXPECT_EQ(routing_.setups().size(), 2u);
  EXPECT_EQ(service_->GetState().lastExit, "signal: Killed");
  EXPECT_TRUE(savedAutoStart());
}

TEST_F(SupervisionTest, FailClosedKeepsTheRoutingWhileTheCoreIsDown) {
  store_->Modify([](config::Config& c) { c.Mihomo.Routing.FailOpen = false; });
  setModes("tproxy", "tproxy");
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t pid = filePid(pidPath());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  awaitRestart(pid, 2);
  EXPECT_EQ(routing_.setups().size(), 2u);
  EXPECT_EQ(routing_.cleanups(), 0);
}

TEST_F(SupervisionTest, ASpentCrashBudgetLeavesTheCoreDown) {
  setModes("tproxy", "disable");
  setCore(doubleWith("dies.sh", "QM_DOUBLE_EXIT_AFTER_MS=500"));
  ASSERT_TRUE(service_->Start().has_value());
  ASSERT_TRUE(waitUntil([&] { return state() == "failed"; }, 30s)) << state();
  EXPECT_EQ(routing_.setups().size(), 5u);  // the user's start and four restarts
  EXPECT_EQ(routing_.cleanups(), 5);
  EXPECT_EQ(service_->GetStatus(), "stopped");
  EXPECT_EQ(service_->GetState().lastExit, "exit status 3; crashed 5 times within 10m, not restarted");
  EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
  EXPECT_FALSE(waitUntil([&] { return routing_.setups().size() > 5; }, 1s));
  EXPECT_TRUE(savedAutoStart());

  // A start by the user gets a fresh budget.
  setCore(kDouble);
  ASSERT_TRUE(service_->Start().has_value());
  EXPECT_EQ(state(), "running");
}

TEST_F(SupervisionTest, StopCancelsAPendingRestart) {
  useService({.firstBackoff = 3000ms});
  writeCoreConfig(testing::FreePort());
  setModes("tproxy", "disable");
  ASSERT_TRUE(service_->Start().has_value());
  ASSERT_EQ(::kill(filePid(pidPath()), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return state() == "restarting"; }, 5s));
  ASSERT_TRUE(service_->Stop(true).has_value());
  EXPECT_EQ(state(), "stopped");
  EXPECT_FALSE(savedAutoStart());
  EXPECT_FALSE(waitUntil([&] { return routing_.setups().size() > 1; }, 3500ms));
  EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
}

// A wrapper that forks the real work into a child of its own: stopping the
// core, or the core dying, takes the child too.
TEST_F(SupervisionTest, AForkingWrapperLeavesNothingBehind) {
  useService({.settleTime = 150ms, .firstBackoff = 5000ms});
  setCore(doubleWith("fork.sh", "QM_DOUBLE_FORK=1"));
  for (const bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stop" : "kill -9 of the wrapper");
    ASSERT_TRUE(service_->Start().has_value());
    const pid_t wrapper = filePid(pidPath());
    std::vector<pid_t> work;
    ASSERT_TRUE(waitUntil([&] { return !(work = childrenOf(wrapper)).empty(); }, 5s));
    if (byStop) {
      ASSERT_TRUE(service_->Stop(true).has_value());
    } else {
      ASSERT_EQ(::kill(wrapper, SIGKILL), 0);
    }
    for (pid_t p : work) EXPECT_TRUE(waitUntil([&] { return !alive(p); }, 5s)) << p;
    (void)service_->Stop(true);
  }
}

TEST_F(SupervisionTest, RestoreStateRemovesRoutingLeftBehind) {
  // No core: whatever an earlier run left goes, even with auto_start off.
  ASSERT_TRUE(service_->RestoreState().has_value());
  EXPECT_EQ(routing_.cleanups(), 1);

  // A core that runs on and keeps its modes keeps its routing.
  setModes("tproxy", "tproxy");
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t first = filePid(pidPath());
  service_ = std::make_unique<MihomoService>(*store_, routing_, kQuickPolicy);
  routing_.reset();
  ASSERT_TRUE(service_->RestoreState().has_value());
  EXPECT_EQ(routing_.cleanups(), 0);
  EXPECT_TRUE(routing_.setups().empty());
  EXPECT_EQ(filePid(pidPath()), first);

  // Other modes now: the routing goes and the core starts again with the new ones.
  setModes("disable", "disable");
  service_ = std::make_unique<MihomoService>(*store_, routing_, kQuickPolicy);
  ASSERT_TRUE(service_->RestoreState().has_value());
  EXPECT_EQ(routing_.cleanups(), 1);
  EXPECT_NE(filePid(pidPath()), first);
  EXPECT_FALSE(alive(first));
  ::waitpid(first, nullptr, 0);  // the earlier supervisor no longer collects it
}

}  // namespace
}  // namespace qm::core
