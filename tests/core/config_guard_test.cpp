#include "core/config_guard.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/fs.h"
#include "core/mihomo_service.h"
#include "core/pid_file.h"
#include "support/netns_thread.h"
#include "support/recording_routing.h"
#include "support/temp_dir.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::testing::inNewNetworkNamespace;

const std::string kDouble = QM_BUILD_DIR "/mihomo_double";
const std::string kFixtures = QM_SOURCE_DIR "/tests/fixtures/core";
constexpr char kBadLine[] = "invalid: true\n";
constexpr char kRefusedText[] = "configuration test failed: invalid config: key 'invalid' is not allowed";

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

class ConfigGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path().string();
    workDir_ = dir_ + "/work";
    fs::create_directory(workDir_);
    fs::copy_file(kFixtures + "/config.yaml", active());
    store_ = std::make_unique<config::ConfigStore>(baseConfig(), dir_ + "/app.yaml");
    service_ = std::make_unique<MihomoService>(*store_, routing_, 300ms);
  }

  void TearDown() override {
    if (service_) (void)service_->Stop(false);
  }

  config::Config baseConfig() const {
    config::Config c;
    c.Mihomo.CorePath = kDouble;
    c.Mihomo.ConfigPath = active();
    c.Mihomo.WorkingDir = workDir_;
    c.Mihomo.LogFile = dir_ + "/core.log";
    c.Mihomo.Routing.TCP = "disable";
    c.Mihomo.Routing.UDP = "disable";
    return c;
  }

  std::string active() const { return workDir_ + "/config.yaml"; }
  std::string lastGood() const { return ConfigGuard::LastGoodPath(workDir_); }
  void append(const std::string& text) { std::ofstream(active(), std::ios::app) << "\n" << text; }

  // The core double behind a script that exports knobs first; exec keeps the PID.
  std::string doubleWith(const std::string& exports) {
    const std::string path = dir_ + "/core.sh";
    std::ofstream(path) << "#!/bin/sh\nexport " << exports << "\nexec \"" << kDouble << "\" \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  pid_t corePid() {
    auto pid = parsePid(ReadFile(workDir_ + "/mihomo.pid").value_or(""));
    return pid ? static_cast<pid_t>(*pid) : -1;
  }

  // The file the running core was started with (its -f argument).
  std::string coreFile() {
    std::string cmdline = ReadFile("/proc/" + std::to_string(corePid()) + "/cmdline").value_or("");
    const size_t flag = cmdline.find(std::string("-f\0", 3));
    if (flag == std::string::npos) return "";
    return cmdline.substr(flag + 3, cmdline.find('\0', flag + 3) - flag - 3);
  }

  testing::TempDir temp_;
  std::string dir_, workDir_;
  testing::RecordingRouting routing_;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<MihomoService> service_;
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

// A test that never ends is cut at the limit and counts as a refusal.
TEST_F(ConfigGuardTest, AHangingTestIsCutAndRefused) {
  store_->Modify([&](config::Config& c) { c.Mihomo.CorePath = doubleWith("QM_DOUBLE_TEST_HANG=1"); });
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
// to the last configuration the core became ready with. TUN mode, so the
// readiness wait sees the death (in a namespace of the test's own).
TEST_F(ConfigGuardTest, ACoreThatDiesAtStartFallsBackToTheLastGoodFile) {
  store_->Modify([](config::Config& c) {
    c.Mihomo.Routing.TCP = "tun";
    c.Mihomo.Routing.TunDevice = "qmgood0";
  });
  bool entered = inNewNetworkNamespace([&] {
    ASSERT_TRUE(service_->Start().has_value());
    append("exit-at-start: true\n");
    auto restarted = service_->Restart();
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error().Text(), "started with the last working configuration: mihomo not ready: mihomo process died");
    EXPECT_EQ(service_->GetStatus(), "running");
    EXPECT_EQ(coreFile(), lastGood());
    EXPECT_EQ(service_->FallbackReason(), "mihomo not ready: mihomo process died");
    EXPECT_TRUE(store_->Get().Mihomo.AutoStart);
    EXPECT_NE(ReadFile(active()).value().find("exit-at-start"), std::string::npos);
    EXPECT_EQ(ReadFile(lastGood()).value().find("exit-at-start"), std::string::npos);
    EXPECT_NE(ReadFile(dir_ + "/core.log").value_or("").find("Home directory"), std::string::npos);

    // Once the file is mended, a start with it clears the note.
    std::ofstream(active()) << ReadFile(lastGood()).value();
    ASSERT_TRUE(service_->Restart().has_value());
    EXPECT_EQ(coreFile(), active());
    EXPECT_EQ(service_->FallbackReason(), std::nullopt);
    ASSERT_TRUE(service_->Stop(true).has_value());
  });
  if (!entered) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "cannot create a network namespace";
    GTEST_SKIP() << "cannot create a network namespace here";
  }
}

}  // namespace
}  // namespace qm::core
