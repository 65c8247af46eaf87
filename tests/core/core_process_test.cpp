#include "core/core_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_handle.h"
#include "core/memory_guard.h"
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

namespace qm::core {
namespace {

std::string readAll(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<unreadable>";
}

int waitFor(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The child starts alike whether posix_spawn launches it or it is forked to
// join a cgroup first: its environment, its own process group, default
// signal mask, none of our descriptors, and the same error for a missing program.
TEST(CoreProcess, BothWaysOfSpawningStartTheChildAlike) {
  testing::TempDir dir;
  // Takes the child's "0" as a cgroup.procs would.
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(devNull.valid() && leaky.valid());
  const std::string script = fmt::format(
      // The mask read by the shell itself: a shell waiting for a child (grep)
      // blocks signals meanwhile, which a child would see instead.
      "echo \"$QM_X $$ $(cut -d' ' -f5 /proc/$$/stat)\"; "
      "while read -r k v; do [ \"$k\" = SigBlk: ] && printf 'SigBlk:\\t%s\\n' \"$v\"; done < /proc/$$/status; "
      "[ -e /proc/$$/fd/{} ] && echo leaked || echo closed",
      leaky.get());
  struct Way {
    std::string name;
    int procs;
  };
  for (const Way& way : {Way{"posix_spawn", -1}, Way{"fork", devNull.get()}}) {
    SCOPED_TRACE(way.name);
    const std::string out = dir / (way.name + ".txt");
    UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const SpawnOptions options{std::vector<std::string>{"QM_X=42", "PATH=/usr/bin:/bin"}, way.procs};
    auto pid = spawnProcess("sh", {"-c", script}, outFd.get(), options);
    ASSERT_TRUE(pid) << pid.error().Text();
    EXPECT_EQ(waitFor(*pid), 0);
    EXPECT_EQ(readAll(out), fmt::format("42 {0} {0}\nSigBlk:\t0000000000000000\nclosed\n", *pid));

    auto missing = spawnProcess("quillmarsh-no-such-program", {}, -1, SpawnOptions{std::nullopt, way.procs});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "exec quillmarsh-no-such-program: No such file or directory");
  }
}

// With a real cgroup v2 (any controllers will do): the program finds itself
// in the cgroup from its first instruction on.
TEST(CoreProcess, TheChildRunsInItsCgroupFromTheStart) {
  auto mountinfo = ReadFile("/proc/self/mountinfo");
  auto own = ReadFile("/proc/self/cgroup");
  auto mount = mountinfo ? findCgroup2Mount(*mountinfo) : std::nullopt;
  auto path = own ? unifiedCgroupPath(*own) : std::nullopt;
  auto folder = mount && path ? cgroupFolder(*mount, *path) : std::nullopt;
  if (!folder) GTEST_SKIP() << "needs a cgroup v2 hierarchy with its own cgroup under the mount";
  const std::string name = fmt::format("quillmarsh-spawn-test-{}", ::getpid());
  const std::string cgroup = *folder + "/" + name;
  if (::mkdir(cgroup.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup: " << std::strerror(errno);
  UniqueFd procs(::open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  testing::TempDir dir;
  const std::string out = dir / "out.txt";
  UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto pid = spawnProcess("/bin/sh", {"-c", "grep '^0::' /proc/$$/cgroup"}, outFd.get(), {std::nullopt, procs.get()});
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(waitFor(*pid), 0);
  const std::string inside = *path == "/" ? "/" + name : *path + "/" + name;
  EXPECT_EQ(readAll(out), "0::" + inside + "\n");
  EXPECT_EQ(::rmdir(cgroup.c_str()), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace qm::core
