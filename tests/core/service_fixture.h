/*
 * Each supervisor test gets a fresh temp folder with a work directory holding a copy of the
 * fixture core config, a ConfigStore saving to app.yaml, and a MihomoService built on
 * kQuickPolicy. Helpers poll for conditions, read PID files and write shell scripts that replace
 * the core or wrap the double with environment variables. Other helpers walk /proc for children.
 * TearDown stops the service first, then fails the test for any child of this process still
 * present and kills and reaps it, so a leak in one test cannot hide in the next.
 */
#pragma once

// The supervisor under test with the core test double, a recording routing
// layer and a test folder of its own; helpers to look at processes.

#include "core/mihomo_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "core/pid_file.h"
#include "support/netns_thread.h"
#include "support/recording_routing.h"
#include "support/temp_dir.h"

namespace qm::core::test_support {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// QM_BUILD_DIR and QM_SOURCE_DIR must be string-literal macros defined when compiling; SetUp
// checks that the double exists.
inline const std::string kDouble = QM_BUILD_DIR "/mihomo_double";
inline const std::string kFixtures = QM_SOURCE_DIR "/tests/fixtures/core";

using qm::testing::RecordingRouting;
using qm::testing::inNewNetworkNamespace;

// Returns true as soon as done holds, checking it at least once even with a zero limit. It returns
// false at the first failed check made after the deadline, polling every 10 ms.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string readText(const std::string& path) {
  auto text = ReadFile(path);
  // An unreadable file yields a marker instead of an empty string, so parsePid fails on it and
  // assertion messages show what happened.
  return text ? *text : std::string("<unreadable>");
}

// True when text matches pattern, where each '*' stands for any run of characters.
inline bool globMatch(std::string_view text, std::string_view pattern) {
  // Matches the literal prefix before the first star, then recursively tries every split of the
  // rest. For example, "ab*d" against "abcd" checks the prefix "ab", then tries "d" against "cd"
  // and succeeds at position 3.
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  const std::string_view after = pattern.substr(star + 1);
  // from starts at star because the prefix fills text[0, star); letting from reach text.size()
  // lets the star run to the end.
  for (size_t from = star; from <= text.size(); ++from)
    if (globMatch(text.substr(from), after)) return true;
  return false;
}

inline bool alive(pid_t pid) {
  auto stat = readProcessStat(pid);
  // A zombie counts as not alive, and so does a PID whose stat cannot be read.
  return stat && !stat->Gone();
}

// Every child of parent, zombies included.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit names are processes; entries like self or sys are skipped.
    if (pid <= 0 || *end != '\0') continue;
    auto text = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // A process that exited between readdir and this read is skipped.
    if (!text) continue;
    // The fields after the last ')' are the state and then the parent PID, so a command name with
    // spaces or parentheses cannot shift them.
    std::istringstream rest(text->substr(text->rfind(')') + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

inline std::vector<pid_t> childrenOfThisProcess() { return childrenOf(::getpid()); }

// A process that is not the core, killed and collected when the test ends.
struct OtherProcess {
  pid_t pid = -1;
  OtherProcess() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    // posix_spawnp searches PATH for sleep; the long sleep keeps the process alive for the whole
    // test.
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~OtherProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The product's waits, shortened so a test sees many starts and crashes in
// seconds; the readiness timeout stays long enough for a loaded machine.
inline constexpr SupervisorPolicy kQuickPolicy{.readyTimeout = 10000ms,
                                               .settleTime = 150ms,
                                               .firstBackoff = 50ms,
                                               .maxBackoff = 400ms,
                                               .crashBudget = 5,
                                               .crashWindow = 10min};

class MihomoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the folder could not be made; a fatal failure in SetUp skips the test
    // body.
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path().string();
    workDir_ = dir_ + "/work";
    fs::create_directory(workDir_);
    fs::copy_file(kFixtures + "/config.yaml", workDir_ + "/config.yaml");
    ASSERT_TRUE(fs::exists(kDouble)) << kDouble;
    // baseConfig reads workDir_ and dir_, so both must be set before the store is made.
    store_ = std::make_unique<config::ConfigStore>(baseConfig(), dir_ + "/app.yaml");
    service_ = std::make_unique<MihomoService>(*store_, routing_, kQuickPolicy);
  }

  void TearDown() override {
    // The service is stopped and destroyed before the scan, so any child still found afterwards is
    // a leak.
    if (service_) (void)service_->Stop(false);
    service_.reset();
    for (pid_t pid : childrenOfThisProcess()) {
      ADD_FAILURE() << "child " << pid << " left behind";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  config::Config baseConfig() const {
    config::Config c;
    c.Mihomo.CorePath = kDouble;
    c.Mihomo.ConfigPath = workDir_ + "/config.yaml";
    c.Mihomo.WorkingDir = workDir_;
    c.Mihomo.LogFile = dir_ + "/core.log";
    // Both routing modes start disabled; tests turn them on through setModes.
    c.Mihomo.Routing.TCP = "disable";
    c.Mihomo.Routing.UDP = "disable";
    return c;
  }

  void setModes(const std::string& tcp, const std::string& udp, const std::string& dev = "") {
    store_->Modify([&](config::Config& c) {
      c.Mihomo.Routing.TCP = tcp;
      c.Mihomo.Routing.UDP = udp;
      c.Mihomo.Routing.TunDevice = dev;
    });
  }

  void setCore(const std::string& path) {
    store_->Modify([&](config::Config& c) { c.Mihomo.CorePath = path; });
  }

  // A script in the core's place knows no -t, as some cores do not.
  void setScriptCore(const std::string& path) {
    store_->Modify([&](config::Config& c) {
      c.Mihomo.CorePath = path;
      c.Mihomo.TestBeforeApply = false;
    });
  }

  // An executable shell script in the test folder.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // The owner needs execute permission for the supervisor to run the script.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path;
  }

  // The double with environment knobs set; exec keeps the PID.
  std::string doubleWith(const std::string& name, const std::string& exports) {
    // For example, exports "A=1" gives a script that exports A=1 and then execs the double with
    // the same arguments.
    return script(name, "export " + exports + "\nexec \"" + kDouble + "\" \"$@\"");
  }

  std::string pidPath() const { return workDir_ + "/mihomo.pid"; }

  pid_t filePid(const std::string& path) {
    auto pid = parsePid(readText(path));
    // Gives -1 for a missing, unreadable or non-numeric file.
    return pid ? static_cast<pid_t>(*pid) : -1;
  }

  bool savedAutoStart() {
    auto saved = config::parseConfig(readText(dir_ + "/app.yaml"));
    // Reads the saved file rather than the store, so it checks what was persisted; an unparsable
    // file counts as false.
    return saved && saved->Mihomo.AutoStart;
  }

  // Declared first, so the folder outlives the store and the service, which are destroyed before
  // it.
  testing::TempDir temp_;
  std::string dir_, workDir_;
  RecordingRouting routing_;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<MihomoService> service_;
};

}  // namespace qm::core::test_support
