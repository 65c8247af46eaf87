#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

// What keeps the core within mihomo.memory_limit: GOMEMLIMIT in its
// environment, so the Go runtime collects before it grows past the limit,
// and, where a writable cgroup v2 allows it, a cgroup of its own whose
// memory.high holds it at the limit and whose memory.max, a quarter above,
// has the kernel kill it rather than the router.
namespace qm::core {

// The folder of the core's cgroup under its parent.
inline constexpr std::string_view kCoreCgroupName = "quillmarsh-core";

// memory.high and memory.max in bytes for a limit in MiB.
struct MemoryBounds {
  uint64_t high;
  uint64_t max;

  bool operator==(const MemoryBounds&) const = default;
};
MemoryBounds memoryBounds(int64_t limitMiB);

// The core's environment: the server's own (as envp lists it), with
// GOMEMLIMIT set to "<limit>MiB" when the limit is above 0.
std::vector<std::string> coreEnvironment(const char* const* envp, int64_t limitMiB);

// Where the unified (cgroup v2) hierarchy is mounted, from the text of
// /proc/self/mountinfo: the mount point and the hierarchy path it shows.
struct CgroupMount {
  std::string mountPoint;
  std::string root;
};
std::optional<CgroupMount> findCgroup2Mount(std::string_view mountinfo);
// The unified hierarchy's path ("/system.slice/x.service") in the text of /proc/self/cgroup.
std::optional<std::string> unifiedCgroupPath(std::string_view procCgroup);
// The folder of cgroupPath under the mount; nullopt when the mount does not show it.
std::optional<std::string> cgroupFolder(const CgroupMount& mount, std::string_view cgroupPath);

// The "oom_kill" counter of a memory.events text.
std::optional<uint64_t> oomKillCount(std::string_view events);
// VmRSS of a /proc/<pid>/status text, in bytes.
std::optional<uint64_t> residentBytes(std::string_view status);

// The kills for lack of memory in the cgroup (and below it) so far.
std::optional<uint64_t> readOomKills(const std::string& cgroup);
// What the cgroup charges now (memory.current), in bytes.
std::optional<uint64_t> readCgroupMemory(const std::string& cgroup);
// The resident memory of a process, in bytes.
std::optional<uint64_t> readResidentMemory(pid_t pid);

// A cgroup made ready for one launch of the core.
struct CgroupPlacement {
  std::string path;         // the core's cgroup folder
  UniqueFd procs;           // its cgroup.procs, open for writing: the child writes itself in
  uint64_t oomKillsBefore;  // memory.events' oom_kill when the core was launched
};

// How a launch is guarded.
struct GuardedLaunch {
  std::vector<std::string> environment;
  std::optional<CgroupPlacement> cgroup;  // none: GOMEMLIMIT only
  std::string cgroupError;                // why there is no cgroup, when a limit is set
};

// Makes the core's cgroup under a parent: the server's own cgroup on the
// unified hierarchy, or a folder given by tests. The parent must have the
// memory controller and be able to hand it down; a parent that holds
// processes itself cannot (the kernel's "no internal processes" rule), and
// the core then runs with GOMEMLIMIT only. Each new reason for that is
// logged once, at Warn.
//
// Thread use: any thread.
class MemoryGuard {
 public:
  // cgroupParent empty: the server's own cgroup.
  explicit MemoryGuard(std::string cgroupParent = {});

  // For a launch with limitMiB (0 or less: none).
  GuardedLaunch Prepare(int64_t limitMiB);
  // The cgroup made for limitMiB; fails with the reason when it cannot be.
  [[nodiscard]] Result<CgroupPlacement> PlaceInCgroup(int64_t limitMiB);

 private:
  [[nodiscard]] Result<std::string> parentFolder() const;

  const std::string cgroupParent_;
  std::mutex mu_;
  std::string warned_;  // guarded by mu_; the last reason logged
};

}  // namespace qm::core
