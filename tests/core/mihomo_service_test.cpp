/*
 * Tests for MihomoService, which starts, restarts and stops the mihomo core as a child process.
 * The tests use the MihomoServiceTest fixture, which provides a config store (store_), a routing
 * double that records its set-ups and clean-ups (routing_), a working directory and a test-double
 * core. Each test calls Start, Restart, Stop, GetStatus or RestoreState, then checks what is left
 * behind: the PID file and the identity record beside it, the children of this process, the core's
 * YAML and log, the saved AutoStart flag and the routing calls. The file ends with tests of
 * runForOutput's error text and of formatElapsed.
 */
#include "core/mihomo_service.h"

#include <gtest/gtest.h>

#include "core/service_fixture.h"

namespace qm::core {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(MihomoServiceTest, StartsRestartsAndStopsTheCore) {
  // A leftover line checks that a start truncates the core's log rather than appending to it.
  std::ofstream(dir_ + "/core.log") << "line of an earlier run\n";
  // Narrow permissions let the test check that rewriting the YAML at start keeps the file's mode.
  fs::permissions(workDir_ + "/config.yaml", fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(service_->Start().has_value());
  EXPECT_EQ(service_->GetStatus(), "running");
  const pid_t first = filePid(pidPath());
  // The PID file holds just the number, with no line feed.
  EXPECT_EQ(readText(pidPath()), std::to_string(first));  // no line feed
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe"), fs::canonical(kDouble));
  // A start sets AutoStart in the store and also saves it; savedAutoStart reads the saved copy.
  EXPECT_TRUE(store_->Get().Mihomo.AutoStart);
  EXPECT_TRUE(savedAutoStart());
  // The core's YAML was brought in line with the modes, its bits kept.
  EXPECT_EQ(readText(workDir_ + "/config.yaml"), readText(kFixtures + "/config_tun_disabled.yaml"));
  EXPECT_EQ(fs::status(workDir_ + "/config.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The core's output goes to a fresh log.
  EXPECT_TRUE(waitUntil([&] { return readText(dir_ + "/core.log").find("Start initial configuration") != std::string::npos; }, 5s));
  EXPECT_EQ(readText(dir_ + "/core.log").find("earlier run"), std::string::npos);

  // Restart must leave a different process in the PID file, with the old one gone.
  ASSERT_TRUE(service_->Restart().has_value());
  const pid_t second = filePid(pidPath());
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(alive(second));
  EXPECT_TRUE(savedAutoStart());

  // Stop(true) also clears and saves AutoStart, and removes both the PID file and its identity
  // record.
  ASSERT_TRUE(service_->Stop(true).has_value());
  EXPECT_EQ(service_->GetStatus(), "stopped");
  EXPECT_FALSE(fs::exists(pidPath()));
  EXPECT_FALSE(fs::exists(identityPath(pidPath())));
  EXPECT_FALSE(alive(second));
  EXPECT_FALSE(store_->Get().Mihomo.AutoStart);
  EXPECT_FALSE(savedAutoStart());

  // A second stop has no core to stop, so it fails with kNotRunning rather than succeeding
  // quietly.
  auto again = service_->Stop(true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "mihomo is not running");
  EXPECT_EQ(again.error().Code(), ErrorCode::kNotRunning);
  EXPECT_TRUE(routing_.setups().empty());
  // Every stop removes routing, whatever the modes, even with no core running.
  EXPECT_EQ(routing_.cleanups(), 3);
}

// The setups entries are "tcp/udp/device" as the routing double records them. Empty modes still
// produce one set-up, "//", while disable/disable produces none.
TEST_F(MihomoServiceTest, RoutingFollowsTheModes) {
  struct Case {
    std::string tcp, udp;
    std::vector<std::string> setups;
    std::string tcpAtStop, udpAtStop;  // the modes when Stop runs
  };
  // A stop removes the routing of every mode, also when the modes were
  // switched to "disable" while the core ran.
  const Case cases[] = {
      {"disable", "disable", {}, "disable", "disable"},
      {"", "", {"//"}, "", ""},
      {"tproxy", "disable", {"tproxy/disable/"}, "tproxy", "disable"},
      {"redirect", "tproxy", {"redirect/tproxy/"}, "disable", "disable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp + "/" + c.udp);
    // reset clears the recorded set-ups and clean-ups, so the counts below belong to this case
    // alone.
    routing_.reset();
    setModes(c.tcp, c.udp);
    ASSERT_TRUE(service_->Start().has_value());
    EXPECT_EQ(routing_.setups(), c.setups);
    setModes(c.tcpAtStop, c.udpAtStop);
    ASSERT_TRUE(service_->Stop(false).has_value());
    EXPECT_EQ(routing_.cleanups(), 1);
    // Stop(false) does not touch AutoStart, so the value Start saved is kept.
    EXPECT_TRUE(savedAutoStart());  // a stop that does not save keeps it
  }
}

// A PID file holding a number that names no live process (a reaped PID, 0 or a negative number) is
// stale, and GetStatus removes it. Text with no number is left in place. In both cases Stop
// reports not running and Start succeeds over the file.
TEST_F(MihomoServiceTest, StaleAndGarbagePidFiles) {
  pid_t deadPid = -1;
  {
    // Spawning and reaping true gives a PID that named a real process that has now ended.
    char* argv[] = {const_cast<char*>("true"), nullptr};
    ASSERT_EQ(::posix_spawnp(&deadPid, "true", nullptr, nullptr, argv, environ), 0);
    ::waitpid(deadPid, nullptr, 0);
  }
  struct Case {
    std::string content;
    bool keptByStatus;  // a file without a number is left for the next start
  };
  const Case cases[] = {
      {std::to_string(deadPid), false}, {"  " + std::to_string(deadPid) + "\n", false},
      {"0", false},                     {"-5", false},
      {"garbage", true},                {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(pidPath()) << c.content;
    EXPECT_EQ(service_->GetStatus(), "stopped");
    EXPECT_EQ(fs::exists(pidPath()), c.keptByStatus);
    auto stopped = service_->Stop(true);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().Text(), "mihomo is not running");

    std::ofstream(pidPath()) << c.content;
    ASSERT_TRUE(service_->Start().has_value());
    const pid_t pid = filePid(pidPath());
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(service_->GetStatus(), "running");
    ASSERT_TRUE(service_->Stop(true).has_value());
  }
}

// A PID file naming a live process that is not the core (after a reboot, or
// after the number was reused) must neither count as the core nor be killed.
TEST_F(MihomoServiceTest, PidOfAnotherProcessIsStale) {
  // record builds the identity file's text from the other process's real identity.
  struct Case {
    std::string name;
    std::function<std::string(const ProcessIdentity&)> record;  // empty: no record
    bool isCore;
  };
  // Only a record matching both the boot ID and the start time makes the PID count as the core. A
  // start time off by one, a different boot ID, or text that cannot be read all make it stale.
  const Case cases[] = {
      {"no identity record", nullptr, false},
      {"other start time", [](const ProcessIdentity& id) { return formatIdentity({id.bootId, id.startTime + 1}); }, false},
      {"other boot", [](const ProcessIdentity& id) { return formatIdentity({"00000000-0000-0000-0000-000000000000", id.startTime}); }, false},
      {"garbled record", [](const ProcessIdentity&) { return std::string("boot_id"); }, false},
      {"matching record", [](const ProcessIdentity& id) { return formatIdentity(id); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OtherProcess other;
    auto id = identityOf(other.pid);
    ASSERT_TRUE(id.has_value());
    // Both files are written again before each call, because GetStatus removes a stale PID file,
    // as the check after it shows.
    auto plant = [&] {
      std::ofstream(pidPath()) << other.pid;
      fs::remove(identityPath(pidPath()));
      if (c.record) std::ofstream(identityPath(pidPath())) << c.record(*id);
    };

    plant();
    EXPECT_EQ(service_->GetStatus(), c.isCore ? "running" : "stopped");
    EXPECT_EQ(fs::exists(pidPath()), c.isCore);
    if (c.isCore) {
      // The control case: a recorded identity is honoured.
      ASSERT_TRUE(service_->Stop(true).has_value());
      EXPECT_TRUE(waitUntil([&] { return !alive(other.pid); }, 5s));
      continue;
    }
    plant();
    // Stop must refuse a PID that is not the core's; the last check confirms the process was not
    // killed.
    EXPECT_FALSE(service_->Stop(true).has_value());
    plant();
    ASSERT_TRUE(service_->Start().has_value());
    // Start launches a core of its own rather than adopting or killing the foreign process.
    EXPECT_NE(filePid(pidPath()), other.pid);
    ASSERT_TRUE(service_->Stop(true).has_value());
    EXPECT_TRUE(alive(other.pid));
  }
}

// A core that is a script run by an interpreter (its executable is the
// shell), launched by an earlier server that has since gone: a new
// supervisor still finds it, replaces it and stops it.
TEST_F(MihomoServiceTest, FindsAScriptCoreAfterAServerRestart) {
  // Nothing ever writes to the FIFO, so the script blocks on read and stays alive until it is
  // killed.
  const std::string fifo = dir_ + "/hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setScriptCore(script("core.sh", "read line < \"" + fifo + "\""));

  ASSERT_TRUE(service_->Start().has_value());
  const pid_t first = filePid(pidPath());
  // The executable is the shell, not core.sh, so the core cannot be recognised by its executable
  // path.
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(first) + "/exe").string(), dir_ + "/core.sh");

  // A fresh service object acts as the restarted server. It knows nothing of the earlier launch
  // and has only the PID file and identity record to go on.
  service_ = std::make_unique<MihomoService>(*store_, routing_, kQuickPolicy);
  EXPECT_EQ(service_->GetStatus(), "running");
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t second = filePid(pidPath());
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  ::waitpid(first, nullptr, 0);  // the earlier supervisor no longer collects it

  ASSERT_TRUE(service_->Stop(true).has_value());
  EXPECT_FALSE(alive(second));
}

// mihomo.working_dir and mihomo.core_path change while the core runs: the
// core is still reported, and a restart stops it before the new one starts.
TEST_F(MihomoServiceTest, FindsTheCoreAfterItsSettingsChanged) {
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t first = filePid(pidPath());
  const std::string newWorkDir = dir_ + "/work2";
  fs::create_directory(newWorkDir);
  const std::string wrapper = doubleWith("core.sh", "QM_DOUBLE_INTERVAL_MS=100");
  store_->Modify([&](config::Config& c) {
    c.Mihomo.WorkingDir = newWorkDir;
    c.Mihomo.CorePath = wrapper;
  });

  EXPECT_EQ(service_->GetStatus(), "running");
  // The restart stops the old core through the PID file in the old working directory and removes
  // that file. The new PID file goes in the new directory.
  ASSERT_TRUE(service_->Restart().has_value());
  EXPECT_FALSE(alive(first));
  EXPECT_FALSE(fs::exists(pidPath()));
  const pid_t second = filePid(newWorkDir + "/mihomo.pid");
  EXPECT_TRUE(alive(second));
  ASSERT_TRUE(service_->Stop(true).has_value());
  EXPECT_FALSE(alive(second));
}

// The core gets the null device as input, the log file (or the null device)
// as both outputs, and none of our descriptors, even ones opened without
// O_CLOEXEC by code we do not control.
TEST_F(MihomoServiceTest, CoreGetsOnlyItsStandardDescriptors) {
  // Descriptors of ours that a child must never see: a file only this test
  // opens, and a pipe. What the core's program opens itself (sleep may open
  // a locale file) is its own business.
  const std::string marker = dir_ + "/leak-marker";
  ASSERT_TRUE(WriteFileAtomic(marker, "", 0600).has_value());
  // Opened without O_CLOEXEC, like the pipe below, so only the spawn path can keep these
  // descriptors from the core.
  UniqueFd leaky(::open(marker.c_str(), O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  setScriptCore(script("core.sh", "exec sleep 1000"));
  struct Case {
    std::string logFile;
    std::string output;
  };
  // With a log file both outputs go to it; with an empty LogFile they go to the null device.
  const Case cases[] = {{dir_ + "/core.log", dir_ + "/core.log"}, {"", "/dev/null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logFile);
    store_->Modify([&](config::Config& config) { config.Mihomo.LogFile = c.logFile; });
    ASSERT_TRUE(service_->Start().has_value());
    const std::string fdDir = "/proc/" + std::to_string(filePid(pidPath())) + "/fd";
    // The script replaces itself with sleep; wait until it has.
    ASSERT_TRUE(waitUntil([&] {
      auto exe = ReadFile("/proc/" + std::to_string(filePid(pidPath())) + "/comm");
      return exe && exe->starts_with("sleep");
    }, 5s));
    std::map<std::string, std::string> standard;
    // Descriptors above 2 may be files the program opened itself, but never the marker, a pipe or
    // a socket.
    for (const auto& entry : fs::directory_iterator(fdDir)) {
      std::error_code ec;
      const std::string name = entry.path().filename().string();
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      if (name == "0" || name == "1" || name == "2") {
        standard[name] = target;
        continue;
      }
      EXPECT_NE(target, marker) << "fd " << name;
      EXPECT_FALSE(target.starts_with("pipe:") || target.starts_with("socket:")) << "fd " << name << " " << target;
    }
    const std::map<std::string, std::string> expected{{"0", "/dev/null"}, {"1", c.output}, {"2", c.output}};
    EXPECT_EQ(standard, expected);
    ASSERT_TRUE(service_->Stop(true).has_value());
  }
}

TEST_F(MihomoServiceTest, StartReplacesARunningCore) {
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t first = filePid(pidPath());
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t second = filePid(pidPath());
  EXPECT_NE(first, second);
  // Only the second core is still a child, so the first was both killed and reaped.
  EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{second});
  ASSERT_TRUE(service_->Stop(true).has_value());
}

// Every failing start must leave no PID file, no identity record, no child and a stopped status,
// and must keep AutoStart off.
TEST_F(MihomoServiceTest, BadInputFailsAndLeavesNothingBehind) {
  const std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string error;
    std::string failSetup;
  };
  // The expected errors are glob patterns, so time="*" matches any timestamp. failSetup is the
  // error the routing double returns from set-up; when it is empty, no set-up may be recorded.
  const Case cases[] = {
      {"missing core", [&](config::Config& c) { c.Mihomo.CorePath = dir_ + "/none"; },
       "failed to start mihomo: exec " + dir_ + "/none: No such file or directory", ""},
      {"core not executable", [&](config::Config& c) { c.Mihomo.CorePath = plain; },
       "failed to start mihomo: exec " + plain + ": Permission denied", ""},
      {"core not on PATH", [](config::Config& c) { c.Mihomo.CorePath = "qm-no-such-core"; },
       "failed to start mihomo: exec qm-no-such-core: No such file or directory", ""},
      {"no core path", [](config::Config& c) { c.Mihomo.CorePath = ""; }, "failed to start mihomo: exec: no command", ""},
      {"missing core config", [&](config::Config& c) { c.Mihomo.ConfigPath = dir_ + "/none.yaml"; },
       "configuration test failed: open " + dir_ + "/none.yaml: no such file or directory", ""},
      {"missing core config, untested",
       [&](config::Config& c) {
         c.Mihomo.ConfigPath = dir_ + "/none.yaml";
         c.Mihomo.TestBeforeApply = false;
       },
       "failed to adjust mihomo config: failed to read mihomo config: open " + dir_ +
           "/none.yaml: No such file or directory", ""},
      {"missing working dir", [&](config::Config& c) { c.Mihomo.WorkingDir = dir_ + "/nowork"; },
       "failed to write pid file: open " + dir_ + "/nowork/mihomo.pid: No such file or directory", ""},
      {"log folder missing", [&](config::Config& c) { c.Mihomo.LogFile = dir_ + "/nolog/core.log"; },
       "failed to open log file: open " + dir_ + "/nolog/core.log: No such file or directory", ""},
      {"core exits at once",
       [&](config::Config& c) {
         // TCP is set to tproxy so that the empty set-up list shows routing is not set up until
         // the core is ready.
         c.Mihomo.CorePath = doubleWith("exits.sh", "QM_DOUBLE_EXIT_AT_ONCE=1");
         c.Mihomo.Routing.TCP = "tproxy";
       },
       "mihomo not ready: mihomo exited during start-up: exit status 1: time=\"*\" level=fatal "
       "msg=\"Parse config error: test double told to exit at once\"",
       ""},
      {"routing set-up fails", [](config::Config& c) { c.Mihomo.Routing.TCP = "tproxy"; },
       "failed to setup routing: no such table", "no such table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->Modify([&](config::Config& config) {
      // Each case starts again from baseConfig, so one case's change does not carry into the next.
      config = baseConfig();
      c.change(config);
    });
    routing_.reset(c.failSetup);
    auto started = service_->Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(globMatch(started.error().Text(), c.error)) << started.error().Text();
    if (c.failSetup.empty()) {
      EXPECT_TRUE(routing_.setups().empty());
    }
    // The path comes from the current WorkingDir, so in the missing-working-dir case the test
    // looks inside the folder that does not exist.
    EXPECT_FALSE(fs::exists(pidFilePath(store_->Get().Mihomo.WorkingDir)));
    EXPECT_FALSE(fs::exists(identityPath(pidFilePath(store_->Get().Mihomo.WorkingDir))));
    EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
    EXPECT_EQ(service_->GetStatus(), "stopped");
    EXPECT_FALSE(store_->Get().Mihomo.AutoStart);
  }
}

// In TUN mode, Start writes device qmtun0 into the YAML, waits for that interface, and only then
// sets up routing. A device that appears 1200 ms late still lets the start succeed, after at least
// 1 s. A device that never appears fails the start after 9.5 to 15 s and leaves nothing behind.
TEST_F(MihomoServiceTest, TunModeWaitsForTheDevice) {
  struct Case {
    std::string name;
    std::string knobs;
    std::string error;  // empty: the start succeeds
  };
  const Case cases[] = {
      {"device appears late", "QM_DOUBLE_TUN_DELAY_MS=1200", ""},
      {"device never appears", "QM_DOUBLE_NO_TUN=1", "mihomo not ready: timeout waiting for TUN interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's start rewrote the YAML, so the original is copied back first.
    fs::copy_file(kFixtures + "/config.yaml", workDir_ + "/config.yaml", fs::copy_options::overwrite_existing);
    setCore(doubleWith("tun.sh", c.knobs));
    setModes("tun", "disable", "qmtun0");
    routing_.reset();
    // The core runs in a fresh network namespace, so its interface never appears on the host.
    // false means no namespace could be made.
    bool entered = inNewNetworkNamespace([&] {
      const auto began = std::chrono::steady_clock::now();
      auto started = service_->Start();
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_EQ(readText(workDir_ + "/config.yaml"), readText(kFixtures + "/config_tun_qmtun0.yaml"));
      if (c.error.empty()) {
        ASSERT_TRUE(started.has_value()) << started.error().Text();
        EXPECT_GE(took, 1s);
        EXPECT_NE(::if_nametoindex("qmtun0"), 0u);
        EXPECT_EQ(routing_.setups(), std::vector<std::string>{"tun/disable/qmtun0"});
        ASSERT_TRUE(service_->Stop(true).has_value());
      } else {
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().Text(), c.error);
        EXPECT_GE(took, 9500ms);
        EXPECT_LT(took, 15s);
        EXPECT_FALSE(fs::exists(pidPath()));
        EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
        EXPECT_TRUE(routing_.setups().empty());
      }
    });
    if (!entered) {
      // When CI is set to true the namespace is required; anywhere else its absence only skips the
      // test.
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "cannot create a network namespace";
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    EXPECT_EQ(::if_nametoindex("qmtun0"), 0u);  // never on the host
  }
}

// RestoreState starts the core only when AutoStart is set, and a core that is already running
// keeps its PID.
TEST_F(MihomoServiceTest, RestoreStateStartsTheCoreOnlyWhenWanted) {
  ASSERT_TRUE(service_->RestoreState().has_value());
  EXPECT_EQ(service_->GetStatus(), "stopped");

  store_->Modify([](config::Config& c) { c.Mihomo.AutoStart = true; });
  ASSERT_TRUE(service_->RestoreState().has_value());
  EXPECT_EQ(service_->GetStatus(), "running");
  const pid_t pid = filePid(pidPath());

  ASSERT_TRUE(service_->RestoreState().has_value());
  EXPECT_EQ(filePid(pidPath()), pid);  // a running core is left alone
}

// Without serialisation two restarts can each launch a core after the other
// killed the previous one, leaving two cores behind.
TEST_F(MihomoServiceTest, ConcurrentOperationsLeaveOneCore) {
  ASSERT_TRUE(service_->Start().has_value());
  std::vector<std::thread> threads;
  // Three threads each restart three times. Afterwards there must be exactly one child, and it
  // must be the PID in the file.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(service_->Restart().has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  const pid_t pid = filePid(pidPath());
  EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{pid});
  ASSERT_TRUE(service_->Stop(true).has_value());
}

// A failed child's last words stay with its error, for the log; its status
// stays the error's own message, for answers that show only that.
TEST(RunForOutputTail, KeepsTheTailOfAFailedChildsOutput) {
  auto ok = runForOutput("sh", {"-c", "echo fine"}, std::chrono::seconds(10));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "fine\n");

  auto quiet = runForOutput("false", {}, std::chrono::seconds(10));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Text(), "exit status 1");

  auto failed = runForOutput("sh", {"-c", "echo starting; echo 'bad flag -v' >&2; exit 3"}, std::chrono::seconds(10));
  ASSERT_FALSE(failed);
  // message stays the bare status. Text adds ": output: " and the combined output, with the final
  // line feed trimmed.
  EXPECT_EQ(failed.error().message, "exit status 3");
  EXPECT_EQ(failed.error().Text(), "exit status 3: output: starting\nbad flag -v");

  // About 100000 bytes of output are cut down to a short tail of under 1000 characters that still
  // ends with the last line.
  auto chatty = runForOutput("sh", {"-c", "yes 0123456789 | head -c 100000; echo; echo last words; exit 1"}, std::chrono::seconds(10));
  ASSERT_FALSE(chatty);
  EXPECT_TRUE(chatty.error().Text().ends_with("\nlast words")) << chatty.error().Text();
  EXPECT_LT(chatty.error().Text().size(), 1000u);
}

TEST(FormatElapsed, CountsInHalfSeconds) {
  struct Case {
    std::chrono::milliseconds elapsed;
    std::string_view text;
  };
  // Whole seconds print as "1s" and times under a second as milliseconds. Other times print as
  // decimal seconds with trailing zeros dropped, so 1250 ms gives "1.25s" and 0 gives "0s".
  const Case cases[] = {{0ms, "0s"}, {500ms, "500ms"}, {1000ms, "1s"}, {1500ms, "1.5s"}, {9500ms, "9.5s"}, {1250ms, "1.25s"}};
  for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.elapsed), c.text);
}

}  // namespace
}  // namespace qm::core
