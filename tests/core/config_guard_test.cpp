#include "core/config_guard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>

#include "core/service_fixture.h"

namespace qm::core {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kBadLine[] = "invalid: true\n";
constexpr char kRefusedText[] = "configuration test failed: invalid config: key 'invalid' is not allowed";
// What a start with a file the core dies with says.
constexpr char kDiedPattern[] =
    "mihomo not ready: mihomo exited during start-up: exit status 1: *told to exit by its configuration*";

TEST(FirstErrorLines, TakesTheCoresErrorMessages) {
  struct Case {
    std::string_view name, output, lines;
  };
  const Case cases[] = {
      {"error lines of the core's log, progress left out",
       "time=\"t\" level=info msg=\"Start initial configuration in progress\"\n"
       "time=\"t\" level=error msg=\"proxy 0: missing type\"\n"
       "time=\"t\" level=fatal msg=\"rules[3] [MATCH,\\\"X\\\"] error: proxy not found\"\n"
       "configuration file /c.yaml test failed\n",
       "proxy 0: missing type; rules[3] [MATCH,\"X\"] error: proxy not found"},
      {"at most three", "level=error msg=\"a\"\nlevel=error msg=\"b\"\nlevel=error msg=\"c\"\nlevel=error msg=\"d\"\n",
       "a; b; c"},
      {"no log form: the first lines that are not the verdict", "\npanic: boom\n\ngoroutine 1\nconfiguration file x test failed\n",
       "panic: boom; goroutine 1"},
      {"nothing said", "configuration file x test failed\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstErrorLines(c.output), c.lines);
  }
  EXPECT_LE(firstErrorLines("level=error msg=\"" + std::string(5000, 'x') + "\"").size(), 520u);
}

class ConfigGuardTest : public MihomoServiceTest {
 protected:
  void SetUp() override {
    MihomoServiceTest::SetUp();
    SupervisorPolicy policy = kQuickPolicy;
    policy.configTestLimit = 300ms;
    service_ = std::make_unique<MihomoService>(*store_, routing_, policy);
  }

  std::string active() const { return workDir_ + "/config.yaml"; }
  std::string lastGood() const { return ConfigGuard::LastGoodPath(workDir_); }
  void append(const std::string& text) { std::ofstream(active(), std::ios::app) << "\n" << text; }

  pid_t corePid() { return filePid(pidPath()); }

  // Waits for the watchdog to bring back a core in the place of pid.
  pid_t awaitCoreAfter(pid_t pid) {
    pid_t next = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
          next = corePid();
          return next > 0 && next != pid && alive(next) && service_->GetState().state == "running";
        },
        10s));
    return next;
  }

  // The file the running core was started with (its -f argument).
  std::string coreFile() {
    std::string cmdline = ReadFile("/proc/" + std::to_string(corePid()) + "/cmdline").value_or("");
    const size_t flag = cmdline.find(std::string("-f\0", 3));
    if (flag == std::string::npos) return "";
    return cmdline.substr(flag + 3, cmdline.find('\0', flag + 3) - flag - 3);
  }
};

TEST_F(ConfigGuardTest, TheCoreTestsAFile) {
  const config::Config config = baseConfig();
  EXPECT_TRUE(testCoreConfig(kDouble, workDir_, active(), 5s).has_value());

  append(kBadLine);
  auto refused = testCoreConfig(kDouble, workDir_, active(), 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorCode::kRejected));
  EXPECT_EQ(refused.error().Text(), kRefusedText);

  std::ofstream(active()) << "a: [1\n";
  refused = testCoreConfig(kDouble, workDir_, active(), 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "configuration test failed: yaml: line 2: end of sequence flow not found");

  // A core that cannot be run says nothing about the file.
  auto unrun = testCoreConfig(dir_ + "/no-core", workDir_, active(), 5s);
  ASSERT_FALSE(unrun.has_value());
  EXPECT_FALSE(unrun.error().Is(ErrorCode::kRejected));
  config::Config noCore = config;
  noCore.Mihomo.CorePath = dir_ + "/no-core";
  EXPECT_TRUE(ConfigGuard().Test(noCore, active()).has_value());
}

// A test that cannot run for want of descriptors refuses the file: the
// start does not go on untested.
TEST_F(ConfigGuardTest, ATestWithoutDescriptorsRefuses) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest limit below which every new descriptor fails with EMFILE.
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename()));
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Free numbers below the limit are taken too.
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    filler.push_back(std::move(fd));
  }
  auto tested = ConfigGuard().Test(baseConfig(), active());
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(tested.has_value());
  EXPECT_TRUE(tested.error().Is(ErrorCode::kRejected));
  EXPECT_EQ(tested.error().Text().rfind("configuration test could not run: ", 0), 0u) << tested.error().Text();
  EXPECT_EQ(tested.error().Errno(), EMFILE);
}

// A test that never ends is cut at the limit and counts as a refusal.
TEST_F(ConfigGuardTest, AHangingTestIsCutAndRefused) {
  store_->Modify([&](config::Config& c) { c.Mihomo.CorePath = doubleWith("core.sh", "QM_DOUBLE_TEST_HANG=1"); });
  const auto began = std::chrono::steady_clock::now();
  auto started = service_->Start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Is(ErrorCode::kRejected));
  EXPECT_EQ(started.error().Text(), "configuration test failed: timed out after 300ms");
  EXPECT_EQ(service_->GetStatus(), "stopped");
}

TEST_F(ConfigGuardTest, ARefusedFileChangesNothing) {
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t running = corePid();
  const std::string good = ReadFile(active()).value();
  EXPECT_EQ(ReadFile(lastGood()).value_or(""), good);
  EXPECT_EQ(fs::status(lastGood()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  append(kBadLine);
  auto restarted = service_->Restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_TRUE(restarted.error().Is(ErrorCode::kRejected));
  EXPECT_EQ(restarted.error().Text(), kRefusedText);
  EXPECT_EQ(corePid(), running);
  EXPECT_EQ(service_->GetStatus(), "running");
  EXPECT_EQ(coreFile(), active());
  EXPECT_EQ(ReadFile(lastGood()).value_or(""), good);

  ASSERT_TRUE(service_->Stop(true).has_value());
  auto started = service_->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), kRefusedText);
  EXPECT_EQ(service_->GetStatus(), "stopped");
  EXPECT_FALSE(store_->Get().Mihomo.AutoStart);

  // With the test off the file goes to the core as it stands.
  store_->Modify([](config::Config& c) { c.Mihomo.TestBeforeApply = false; });
  ASSERT_TRUE(service_->Start().has_value());
  EXPECT_EQ(coreFile(), active());
}

// At server start nobody is there to fix a refused file: the core comes up
// with the last configuration that worked, and says so.
TEST_F(ConfigGuardTest, RestoreStateFallsBackFromARefusedFile) {
  ASSERT_TRUE(service_->Start().has_value());
  ASSERT_TRUE(service_->Stop(false).has_value());
  append(kBadLine);
  auto restored = service_->RestoreState();
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().Text(), std::string("started with the last working configuration: ") + kRefusedText);
  EXPECT_EQ(service_->GetStatus(), "running");
  EXPECT_EQ(coreFile(), lastGood());
  EXPECT_EQ(service_->FallbackReason(), kRefusedText);
  // The owner's file is kept as it is, to be fixed.
  EXPECT_NE(ReadFile(active()).value().find(kBadLine), std::string::npos);

  // Without a last good copy there is nothing to go back to.
  ASSERT_TRUE(service_->Stop(false).has_value());
  EXPECT_EQ(service_->FallbackReason(), std::nullopt);
  fs::remove(lastGood());
  restored = service_->RestoreState();
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().Text(), kRefusedText);
  EXPECT_EQ(service_->GetStatus(), "stopped");
}

// A file the core's test passes but the core dies with: the start goes back
// to the last configuration the core became ready with.
TEST_F(ConfigGuardTest, ACoreThatDiesAtStartFallsBackToTheLastGoodFile) {
  ASSERT_TRUE(service_->Start().has_value());
  append("exit-at-start: true\n");
  auto restarted = service_->Restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_TRUE(globMatch(restarted.error().Text(), std::string("started with the last working configuration: ") + kDiedPattern))
      << restarted.error().Text();
  EXPECT_EQ(service_->GetStatus(), "running");
  EXPECT_EQ(coreFile(), lastGood());
  const CoreState state = service_->GetState();
  EXPECT_EQ(state.state, "running");
  ASSERT_TRUE(state.fallback.has_value());
  EXPECT_TRUE(globMatch(*state.fallback, kDiedPattern)) << *state.fallback;
  EXPECT_TRUE(store_->Get().Mihomo.AutoStart);
  EXPECT_NE(ReadFile(active()).value().find("exit-at-start"), std::string::npos);
  // A core that died at once never became ready: its file is not the last good one.
  EXPECT_EQ(ReadFile(lastGood()).value().find("exit-at-start"), std::string::npos);

  // Once the file is mended, a start with it clears the note.
  std::ofstream(active()) << ReadFile(lastGood()).value();
  ASSERT_TRUE(service_->Restart().has_value());
  EXPECT_EQ(coreFile(), active());
  EXPECT_EQ(service_->FallbackReason(), std::nullopt);
  EXPECT_EQ(service_->GetState().fallback, std::nullopt);
}

// The watchdog brings a crashed core back through the same test and
// fallback: an active file the core now dies with gives way to the last
// good one, and the core is supervised again.
TEST_F(ConfigGuardTest, ACrashRestartFallsBackToTheLastGoodFile) {
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t first = corePid();
  append("exit-at-start: true\n");
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const pid_t next = awaitCoreAfter(first);
  ASSERT_GT(next, 0);
  EXPECT_EQ(coreFile(), lastGood());
  const CoreState state = service_->GetState();
  ASSERT_TRUE(state.fallback.has_value());
  EXPECT_TRUE(globMatch(*state.fallback, kDiedPattern)) << *state.fallback;

  // It is supervised: the next crash brings it back too.
  ASSERT_EQ(::kill(next, SIGKILL), 0);
  awaitCoreAfter(next);
  EXPECT_EQ(coreFile(), lastGood());
}

// A file the core refuses is not what a crashed core comes back with either.
TEST_F(ConfigGuardTest, ACrashRestartSkipsARefusedFile) {
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t first = corePid();
  append(kBadLine);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  awaitCoreAfter(first);
  EXPECT_EQ(coreFile(), lastGood());
  EXPECT_EQ(service_->GetState().fallback, std::optional<std::string>(kRefusedText));
}

}  // namespace
}  // namespace qm::core
