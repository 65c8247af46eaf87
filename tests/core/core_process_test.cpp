#include "core/core_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_handle.h"
#include "core/pid_file.h"
#include "support/temp_dir.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Both ways of marking descriptors reach one opened without O_CLOEXEC and
// leave the standard descriptors alone.
TEST(CoreProcess, MarksInheritedDescriptorsCloseOnExec) {
  for (auto mark : {&markCloseOnExecFrom, &markCloseOnExecByListing}) {
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky.valid());
    ASSERT_FALSE(closeOnExec(leaky.get()));
    const bool stdoutBefore = closeOnExec(STDOUT_FILENO);
    mark(STDERR_FILENO + 1);
    EXPECT_TRUE(closeOnExec(leaky.get()));
    EXPECT_EQ(closeOnExec(STDOUT_FILENO), stdoutBefore);
  }
}

class RunForOutput : public ::testing::Test {
 protected:
  std::string script(const std::string& body) {
    const std::string path = dir_ / "prog.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(RunForOutput, CollectsBothOutputs) {
  auto text = runForOutput(script("echo out; echo err >&2"), {}, 5s);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "out\nerr\n");
  auto failed = runForOutput(script("exit 3"), {}, 5s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "exit status 3");
}

// A program that never ends is killed at the limit, whether it keeps its
// output open or closes it and runs on.
TEST_F(RunForOutput, KillsAChildThatOutlivesTheLimit) {
  const std::string pidFile = dir_ / "pid";
  for (const std::string& body : std::vector<std::string>{"echo $$ > " + pidFile + "; exec sleep 1000",
                                 "echo $$ > " + pidFile + "; exec sleep 1000 >/dev/null 2>&1"}) {
    SCOPED_TRACE(body);
    const auto started = std::chrono::steady_clock::now();
    auto text = runForOutput(script(body), {}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(), "timed out after 300ms");
    auto pid = ReadFile(pidFile);
    ASSERT_TRUE(pid.has_value());
    // Collected too: no zombie is left behind.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::string(TrimSpace(*pid))));
  }
}

// Whatever the program started goes with it: at the limit, and when the
// program itself ended but left a background child behind.
TEST_F(RunForOutput, KillsTheWholeProcessGroup) {
  const std::string pidFile = dir_ / "pid";
  struct Case {
    std::string body;
    bool timesOut;
  };
  const Case cases[] = {
      {"sleep 1000 & echo $! > " + pidFile + "; wait", true},
      {"sleep 1000 >/dev/null 2>&1 & echo $! > " + pidFile + "; exit 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::filesystem::remove(pidFile);
    auto run = runToEnd(script(c.body), {}, 300ms);
    EXPECT_EQ(run.has_value(), !c.timesOut);
    auto pid = ReadFile(pidFile);
    ASSERT_TRUE(pid.has_value());
    const std::string proc = "/proc/" + std::string(TrimSpace(*pid));
    // The grandchild is not ours to collect: init reaps it soon after the kill.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto gone = [&] {
      auto stat = ReadFile(proc + "/stat");
      return !stat || stat->find(") Z") != std::string::npos;
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone());
  }
}

}  // namespace
}  // namespace qm::core
