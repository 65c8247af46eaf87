// The core's memory limit: what the kernel's files are read as, the cgroup
// made for the core (in a folder that stands in for one, and in a real cgroup
// where the test can make one), GOMEMLIMIT, and a kill for lack of memory.

#include "core/memory_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/service_fixture.h"

namespace qm::core {
namespace {

using namespace test_support;

constexpr uint64_t kMiB = 1024 * 1024;

TEST(MemoryGuardText, ReadsTheKernelsFiles) {
  const std::string mountinfo =
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 31 0:38 /ns /sys/fs/cgroup/uni\\040fied rw,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
  auto mount = findCgroup2Mount(mountinfo);
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->mountPoint, "/sys/fs/cgroup/uni fied");
  EXPECT_EQ(mount->root, "/ns");
  EXPECT_FALSE(findCgroup2Mount("35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"));

  EXPECT_EQ(unifiedCgroupPath("4:memory:/x\n0::/system.slice/qm.service\n"), "/system.slice/qm.service");
  EXPECT_FALSE(unifiedCgroupPath("4:memory:/x\n"));

  struct FolderCase {
    std::string root, path;
    std::optional<std::string> folder;
  };
  const FolderCase folders[] = {
      {"/", "/", "/sys/fs/cgroup"},
      {"/", "/a/b", "/sys/fs/cgroup/a/b"},
      {"/ns", "/ns/a", "/sys/fs/cgroup/a"},
      {"/ns", "/ns", "/sys/fs/cgroup"},
      {"/ns", "/nsx/a", std::nullopt},  // another cgroup that only starts alike
      {"/ns", "/other", std::nullopt},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(cgroupFolder({"/sys/fs/cgroup", c.root}, c.path), c.folder);
  }

  EXPECT_EQ(oomKillCount("low 0\nhigh 12\nmax 3\noom 2\noom_kill 2\noom_group_kill 0\n"), 2u);
  EXPECT_FALSE(oomKillCount("low 0\nhigh 12\n"));
  EXPECT_EQ(residentBytes("Name:\tmihomo\nVmHWM:\t  9000 kB\nVmRSS:\t    5120 kB\n"), 5120u * 1024);
  EXPECT_FALSE(residentBytes("Name:\tkthreadd\n"));  // kernel threads have no VmRSS
}

TEST(MemoryGuardText, BoundsAndEnvironment) {
  EXPECT_EQ(memoryBounds(16), (MemoryBounds{16 * kMiB, 20 * kMiB}));
  EXPECT_EQ(memoryBounds(33), (MemoryBounds{33 * kMiB, 33 * kMiB + 33 * kMiB / 4}));

  const char* envp[] = {"PATH=/bin", "GOMEMLIMIT=1GiB", "HOME=/root", nullptr};
  EXPECT_EQ(coreEnvironment(envp, 0), (std::vector<std::string>{"PATH=/bin", "GOMEMLIMIT=1GiB", "HOME=/root"}));
  EXPECT_EQ(coreEnvironment(envp, 64), (std::vector<std::string>{"PATH=/bin", "HOME=/root", "GOMEMLIMIT=64MiB"}));
}

// A plain folder with the files of a cgroup v2 stands in for one: what the
// guard writes, and what the child writes, can be read back.
class FakeCgroup {
 public:
  explicit FakeCgroup(const std::string& parent, const std::string& controllers = "cpu io memory pids")
      : parent_(parent), core_(parent + "/" + std::string(kCoreCgroupName)) {
    fs::create_directories(core_);
    write(parent_ + "/cgroup.controllers", controllers + "\n");
    write(parent_ + "/cgroup.subtree_control", "");
    for (const char* file : {"memory.high", "memory.max", "cgroup.procs", "memory.current"}) write(core_ + "/" + file, "");
    SetOomKills(0);
  }
  void SetOomKills(int n) { write(core_ + "/memory.events", fmt::format("low 0\nhigh 0\nmax 0\noom 0\noom_kill {}\n", n)); }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

  const std::string& parent() const { return parent_; }
  const std::string& core() const { return core_; }

 private:
  std::string parent_, core_;
};

TEST(MemoryGuard, MakesTheCoresCgroup) {
  testing::TempDir temp;
  FakeCgroup cgroup(temp / "parent");
  cgroup.SetOomKills(3);
  MemoryGuard guard(cgroup.parent());
  auto placed = guard.PlaceInCgroup(100);
  ASSERT_TRUE(placed) << placed.error().Text();
  EXPECT_EQ(placed->path, cgroup.core());
  EXPECT_TRUE(placed->procs.valid());
  EXPECT_EQ(placed->oomKillsBefore, 3u);
  EXPECT_EQ(readText(cgroup.parent() + "/cgroup.subtree_control"), "+memory");
  EXPECT_EQ(readText(cgroup.core() + "/memory.high"), std::to_string(100 * kMiB));
  EXPECT_EQ(readText(cgroup.core() + "/memory.max"), std::to_string(125 * kMiB));
}

TEST(MemoryGuard, FallsBackToGoMemLimitAlone) {
  testing::TempDir temp;
  FakeCgroup noMemory(temp / "no-memory", "cpu io pids");
  struct Case {
    std::string name, parent, error;
  };
  const Case cases[] = {
      {"no cgroup there", temp / "missing",
       "no cgroup v2 at " + (temp / "missing") + ": open " + (temp / "missing") +
           "/cgroup.controllers: No such file or directory"},
      {"no memory controller", noMemory.parent(),
       "the memory controller is not available in cgroup " + noMemory.parent()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGuard guard(c.parent);
    GuardedLaunch launch = guard.Prepare(64);
    EXPECT_FALSE(launch.cgroup);
    EXPECT_EQ(launch.cgroupError, c.error);
    EXPECT_NE(std::ranges::find(launch.environment, "GOMEMLIMIT=64MiB"), launch.environment.end());
  }
  // No limit: nothing to guard, nothing to complain about.
  MemoryGuard guard(temp / "missing");
  GuardedLaunch none = guard.Prepare(0);
  EXPECT_FALSE(none.cgroup);
  EXPECT_EQ(none.cgroupError, "");
}

class MemoryLimitTest : public MihomoServiceTest {
 protected:
  void useCgroup(const std::string& parent, SupervisorPolicy policy = kQuickPolicy) {
    service_ = std::make_unique<MihomoService>(*store_, routing_, policy, parent);
  }
  void setLimit(int64_t mib) {
    store_->Modify([&](config::Config& c) { c.Mihomo.MemoryLimit = mib; });
  }
  // The double's environment as it wrote it at start.
  std::vector<std::string> coreEnvironment() {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir_ + "/env.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string state() { return service_->GetState().state; }
};

TEST_F(MemoryLimitTest, TheCoreGetsGoMemLimitAndJoinsItsCgroupBeforeItRuns) {
  FakeCgroup cgroup(dir_ + "/cgroup");
  useCgroup(cgroup.parent());
  setCore(doubleWith("env.sh", "QM_DOUBLE_ENV_LOG=" + dir_ + "/env.txt"));
  struct Case {
    int64_t limit;
    bool goMemLimit;
    std::string procs;  // what the child wrote into cgroup.procs
  };
  for (const Case& c : {Case{0, false, ""}, Case{64, true, "0"}}) {
    SCOPED_TRACE(c.limit);
    FakeCgroup::write(cgroup.core() + "/cgroup.procs", "");
    setLimit(c.limit);
    ASSERT_TRUE(service_->Start().has_value());
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_ + "/env.txt"); }, 5s));
    const auto env = coreEnvironment();
    EXPECT_EQ(std::ranges::find(env, "GOMEMLIMIT=64MiB") != env.end(), c.goMemLimit);
    EXPECT_NE(std::ranges::find(env, "QM_DOUBLE_ENV_LOG=" + dir_ + "/env.txt"), env.end());
    EXPECT_EQ(readText(cgroup.core() + "/cgroup.procs"), c.procs);
    ASSERT_TRUE(service_->Stop(false).has_value());
    fs::remove(dir_ + "/env.txt");
  }
}

// The core never runs outside its cgroup: a child the kernel does not let
// in fails the start before it executes anything.
TEST_F(MemoryLimitTest, AChildThatCannotJoinItsCgroupNeverRuns) {
  FakeCgroup cgroup(dir_ + "/cgroup");
  useCgroup(cgroup.parent());
  setLimit(64);
  setCore(doubleWith("env.sh", "QM_DOUBLE_ENV_LOG=" + dir_ + "/env.txt"));
  fs::remove(cgroup.core() + "/cgroup.procs");
  fs::create_symlink("/dev/full", cgroup.core() + "/cgroup.procs");  // every write fails
  auto started = service_->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "failed to start mihomo: join the core's cgroup: No space left on device");
  EXPECT_FALSE(fs::exists(dir_ + "/env.txt"));
  EXPECT_FALSE(fs::exists(pidPath()));
  EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
}

// Only a SIGKILL that the cgroup counts as a kill for lack of memory is
// called one; it counts against the crash budget as any crash does.
TEST_F(MemoryLimitTest, AKillForLackOfMemoryIsNamedAndCounted) {
  FakeCgroup cgroup(dir_ + "/cgroup");
  useCgroup(cgroup.parent(), {.settleTime = 150ms, .firstBackoff = 50ms, .crashBudget = 1});
  setLimit(48);
  struct Case {
    std::string name, dies, lastExit;
  };
  const std::string events = cgroup.core() + "/memory.events";
  const Case cases[] = {
      {"counted SIGKILL", "printf 'oom_kill 1\\n' > " + events + "; kill -KILL $$",
       "killed by the kernel for lack of memory (limit 48 MiB)"},
      {"SIGKILL from elsewhere", "kill -KILL $$", "signal: Killed"},
      {"counted, but an exit of its own", "printf 'oom_kill 1\\n' > " + events + "; exit 3", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cgroup.SetOomKills(0);
    setScriptCore(script("dies.sh", "sleep 0.4\n" + c.dies));
    ASSERT_TRUE(service_->Start().has_value());
    ASSERT_TRUE(waitUntil([&] { return state() == "failed"; }, 10s)) << state();
    EXPECT_EQ(service_->GetState().lastExit, c.lastExit + "; crashed 1 times within 10m, not restarted");
    (void)service_->Stop(false);
  }
}

TEST_F(MemoryLimitTest, TheStateShowsTheCoresMemory) {
  setCore(doubleWith("ballast.sh", "QM_DOUBLE_ALLOCATE_MIB=24"));
  EXPECT_FALSE(service_->GetState().memoryBytes);
  ASSERT_TRUE(service_->Start().has_value());
  EXPECT_TRUE(waitUntil([&] { return service_->GetState().memoryBytes.value_or(0) >= 24 * kMiB; }, 10s))
      << service_->GetState().memoryBytes.value_or(0);
  EXPECT_FALSE(service_->GetState().memoryCgroupError);
  ASSERT_TRUE(service_->Stop(false).has_value());
  EXPECT_FALSE(service_->GetState().memoryBytes);
}

TEST_F(MemoryLimitTest, TheStateSaysWhyThereIsNoCgroup) {
  useCgroup(dir_ + "/no-cgroup");
  setLimit(64);
  ASSERT_TRUE(service_->Start().has_value());
  const CoreState state = service_->GetState();
  ASSERT_TRUE(state.memoryCgroupError);
  EXPECT_TRUE(globMatch(*state.memoryCgroupError, "no cgroup v2 at " + dir_ + "/no-cgroup: open *"))
      << *state.memoryCgroupError;
  EXPECT_TRUE(state.memoryBytes);  // the core's resident set instead
}

// A cgroup of the test's own under the cgroup it runs in, with the memory
// controller and no swap; or why there cannot be one here.
class KernelCgroup {
 public:
  KernelCgroup() {
    auto mountinfo = ReadFile("/proc/self/mountinfo");
    auto own = ReadFile("/proc/self/cgroup");
    auto mount = mountinfo ? findCgroup2Mount(*mountinfo) : std::nullopt;
    auto path = own ? unifiedCgroupPath(*own) : std::nullopt;
    if (!mount || !path) {
      skip_ = "needs a cgroup v2 hierarchy";
      return;
    }
    auto folder = cgroupFolder(*mount, *path);
    if (!folder) {
      skip_ = "needs its own cgroup under the mounted hierarchy";
      return;
    }
    if (readText(*folder + "/cgroup.controllers").find("memory") == std::string::npos) {
      skip_ = "needs the memory controller in cgroup v2 (here it is not available in " + *folder + ")";
      return;
    }
    if (readText(*folder + "/cgroup.subtree_control").find("memory") == std::string::npos) {
      std::ofstream control(*folder + "/cgroup.subtree_control");
      control << "+memory" << std::flush;
      if (!control) {
        skip_ = "needs to enable the memory controller below " + *folder + " (it holds processes, or is not ours)";
        return;
      }
    }
    // From here on the kernel lets us: a failure is a fault.
    path_ = fmt::format("{}/quillmarsh-test-{}", *folder, ::getpid());
    if (::mkdir(path_.c_str(), 0755) != 0) {
      error_ = "mkdir " + path_ + ": " + std::strerror(errno);
      path_.clear();
      return;
    }
    // Swap would take the pages the limit refuses, and the kill would never come.
    if (fs::exists(path_ + "/memory.swap.max")) std::ofstream(path_ + "/memory.swap.max") << "0" << std::flush;
  }
  ~KernelCgroup() {
    if (path_.empty()) return;
    // A killed core leaves its cgroup a moment after it is collected.
    for (const std::string& dir : {path_ + "/" + std::string(kCoreCgroupName), path_}) {
      waitUntil([&] { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; }, 5s);
    }
  }
  KernelCgroup(const KernelCgroup&) = delete;
  KernelCgroup& operator=(const KernelCgroup&) = delete;

  const std::string& path() const { return path_; }
  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_, skip_, error_;
};

// The double grows past memory.max: the kernel kills it, the supervisor says
// so and restarts it, and the second kill spends the budget.
TEST_F(MemoryLimitTest, TheKernelKillsACoreThatGrowsPastItsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a cgroup";
  KernelCgroup cgroup;
  if (!cgroup.skip().empty()) GTEST_SKIP() << cgroup.skip();
  ASSERT_EQ(cgroup.error(), "");
  useCgroup(cgroup.path(), {.settleTime = 150ms, .firstBackoff = 50ms, .crashBudget = 2});
  setLimit(16);
  setCore(doubleWith("grows.sh", "QM_DOUBLE_ALLOCATE_MIB=256"));
  ASSERT_TRUE(service_->Start().has_value());
  const pid_t pid = filePid(pidPath());
  EXPECT_NE(readText(fmt::format("/proc/{}/cgroup", pid)).find("/" + std::string(kCoreCgroupName)),
            std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return state() == "failed"; }, 60s)) << state();
  EXPECT_EQ(service_->GetState().lastExit,
            "killed by the kernel for lack of memory (limit 16 MiB); crashed 2 times within 10m, not restarted");
  EXPECT_EQ(readText(cgroup.path() + "/" + std::string(kCoreCgroupName) + "/memory.max"),
            std::to_string(20 * kMiB) + "\n");
}

}  // namespace
}  // namespace qm::core
