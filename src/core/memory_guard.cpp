/*
 * Keeps the core within a memory limit in two ways: coreEnvironment sets GOMEMLIMIT for the Go
 * runtime, and MemoryGuard::Prepare, through PlaceInCgroup, readies a cgroup v2 folder whose
 * memory.high and memory.max come from memoryBounds. The parent folder is either given or found
 * from /proc/self/mountinfo and /proc/self/cgroup via findCgroup2Mount, unifiedCgroupPath and
 * cgroupFolder. The small readers parse the kernel's "key value" texts with fields and valueOf,
 * and give nullopt rather than an error for a missing file or value.
 */
#include "core/memory_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/log.h"
#include "common/strings.h"

// The server's own environment, which Prepare hands to coreEnvironment as the base of the core's.
extern char** environ;

namespace qm::core {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kGoMemLimit[] = "GOMEMLIMIT";
constexpr char kSelfMountInfo[] = "/proc/self/mountinfo";
constexpr char kSelfCgroup[] = "/proc/self/cgroup";
constexpr char kMemoryController[] = "memory";
constexpr mode_t kCgroupMode = 0755;

// Blanks around the number are trimmed; digits followed by other text parse up to the first
// non-digit, and a text that does not start with a digit, such as "max" or "-1", gives nullopt.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  text = TrimSpace(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The lines are views into text, so text must outlive them; a final line feed gives no empty last
// line, while blank lines in between stay.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Runs of spaces and tabs separate fields and no field comes out empty: " a\t\tb " gives {"a",
// "b"}.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The value on the line that starts with key, in a "key value" listing.
std::optional<std::string_view> valueOf(std::string_view text, std::string_view key) {
  for (std::string_view line : splitLines(text)) {
    auto parts = fields(line);
    // The first field must equal key exactly, so "oom_kill" does not match an "oom_group_kill"
    // line; the first matching line wins.
    if (parts.size() >= 2 && parts[0] == key) return parts[1];
  }
  return std::nullopt;
}

// mountinfo writes a blank, a tab, a line feed and a backslash in paths as \040 and so on.
std::string unescapeMountPath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // A backslash with three characters after it is read as octal, so "\040" becomes a blank (32);
    // anything that is not three octal digits is copied as it stands.
    if (path[i] == '\\' && i + 3 < path.size()) {
      int code = 0;
      auto [end, ec] = std::from_chars(path.data() + i + 1, path.data() + i + 4, code, 8);
      if (ec == std::errc() && end == path.data() + i + 4) {
        out += static_cast<char>(code);
        i += 3;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// Whole words only: "memory" is found in "cpu memory pids" but not in "memory_x".
bool listsWord(std::string_view text, std::string_view word) {
  for (std::string_view w : fields(TrimSpace(text)))
    if (w == word) return true;
  return false;
}

Result<> writeText(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + path, errno));
  // A cgroup file takes a value in one write, or refuses it.
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return std::unexpected(ErrnoError("write " + path, errno));
  return {};
}

// Gives the parent's children the memory controller, unless they have it.
Result<> delegateMemory(const std::string& parent) {
  // Lists the controllers already enabled for the children; when memory is among them nothing is
  // written, so a later launch finds it delegated and skips the write.
  const std::string control = parent + "/cgroup.subtree_control";
  auto enabled = ReadFile(control);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (listsWord(*enabled, kMemoryController)) return {};
  auto written = writeText(control, std::string("+") + kMemoryController);
  if (written) return {};
  if (written.error().Errno() == EBUSY)
    return Fail(fmt::format("cgroup {} holds processes, so it cannot hand the memory controller to a child", parent));
  return written;
}

}  // namespace

MemoryBounds memoryBounds(int64_t limitMiB) {
  // 200 MiB gives high 209715200 bytes and max 209715200 + 52428800 = 262144000, a quarter above.
  const uint64_t high = static_cast<uint64_t>(limitMiB) * kMiB;
  return {high, high + high / 4};
}

std::vector<std::string> coreEnvironment(const char* const* envp, int64_t limitMiB) {
  const std::string prefix = std::string(kGoMemLimit) + "=";
  std::vector<std::string> out;
  // A null envp yields no inherited entries, only the GOMEMLIMIT entry when a limit is set.
  for (const char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // With a limit, the server's own GOMEMLIMIT is dropped, so only the one appended below
    // remains; with none, it passes through unchanged.
    if (limitMiB > 0 && entry.starts_with(prefix)) continue;
    out.emplace_back(entry);
  }
  if (limitMiB > 0) out.push_back(fmt::format("{}{}MiB", prefix, limitMiB));
  return out;
}

std::optional<CgroupMount> findCgroup2Mount(std::string_view mountinfo) {
  for (std::string_view line : splitLines(mountinfo)) {
    auto parts = fields(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t dash = 0;
    while (dash < parts.size() && parts[dash] != "-") ++dash;
    // Needs at least five fields before the "-" separator and "cgroup2" right after it; "30 23
    // 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives mount point "/sys/fs/cgroup" and root
    // "/". The first such line wins.
    if (dash < 5 || dash + 1 >= parts.size() || parts[dash + 1] != "cgroup2") continue;
    return CgroupMount{unescapeMountPath(parts[4]), unescapeMountPath(parts[3])};
  }
  return std::nullopt;
}

std::optional<std::string> unifiedCgroupPath(std::string_view procCgroup) {
  for (std::string_view line : splitLines(procCgroup)) {
    // On a hybrid system the v1 lines such as "4:memory:/x" are skipped; only the "0::" entry
    // names the unified path.
    if (line.starts_with("0::")) return std::string(TrimSpace(line.substr(3)));
  }
  return std::nullopt;
}

std::optional<std::string> cgroupFolder(const CgroupMount& mount, std::string_view cgroupPath) {
  std::string_view root = mount.root;
  // Root "/" becomes empty, so every path lies under it; root "/a" takes "/a" and "/a/b" but not
  // "/ab", because of the '/' test after the prefix.
  if (root.ends_with('/')) root.remove_suffix(1);
  if (!cgroupPath.starts_with(root) ||
      (cgroupPath.size() > root.size() && cgroupPath[root.size()] != '/'))
    return std::nullopt;
  std::string folder = mount.mountPoint;
  std::string_view rest = cgroupPath.substr(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Mount {"/sys/fs/cgroup", "/"} and path "/system.slice/x.service" give
  // "/sys/fs/cgroup/system.slice/x.service"; path "/" gives the mount point itself.
  if (!rest.empty()) folder += "/" + std::string(rest);
  return folder;
}

std::optional<uint64_t> oomKillCount(std::string_view events) {
  auto value = valueOf(events, "oom_kill");
  if (!value) return std::nullopt;
  return parseUnsigned(*value);
}

std::optional<uint64_t> residentBytes(std::string_view status) {
  auto value = valueOf(status, "VmRSS:");
  if (!value) return std::nullopt;
  auto kib = parseUnsigned(*value);  // the kernel writes it in kB, meaning KiB
  if (!kib) return std::nullopt;
  // "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616 bytes.
  return *kib * 1024;
}

std::optional<uint64_t> readOomKills(const std::string& cgroup) {
  auto text = ReadFile(cgroup + "/memory.events");
  if (!text) return std::nullopt;
  return oomKillCount(*text);
}

std::optional<uint64_t> readCgroupMemory(const std::string& cgroup) {
  auto text = ReadFile(cgroup + "/memory.current");
  if (!text) return std::nullopt;
  // memory.current holds one number and a line feed, which parseUnsigned trims.
  return parseUnsigned(*text);
}

std::optional<uint64_t> readResidentMemory(pid_t pid) {
  auto text = ReadFile(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;
  return residentBytes(*text);
}

MemoryGuard::MemoryGuard(std::string cgroupParent) : cgroupParent_(std::move(cgroupParent)) {}

GuardedLaunch MemoryGuard::Prepare(int64_t limitMiB) {
  // The environment is built in every case; a limit of 0 or less stops here with no cgroup and an
  // empty cgroupError.
  GuardedLaunch launch{coreEnvironment(environ, limitMiB), std::nullopt, {}};
  if (limitMiB <= 0) return launch;
  auto placed = PlaceInCgroup(limitMiB);
  if (placed) {
    launch.cgroup = std::move(*placed);
    return launch;
  }
  launch.cgroupError = placed.error().Text();
  // warned_ is compared and set under mu_, so a reason repeated on every launch is logged once,
  // while a changed reason is logged again.
  std::lock_guard lock(mu_);
  if (warned_ != launch.cgroupError) {
    warned_ = launch.cgroupError;
    logger::Warn("Mihomo runs without a memory cgroup, with GOMEMLIMIT only: {}", launch.cgroupError);
  }
  return launch;
}

Result<CgroupPlacement> MemoryGuard::PlaceInCgroup(int64_t limitMiB) {
  auto parent = parentFolder();
  if (!parent) return std::unexpected(std::move(parent.error()));
  // cgroup.controllers lists what the parent may use, and subtree_control, set next, is what its
  // children get; both must name memory before the child's memory files exist.
  auto controllers = ReadFile(*parent + "/cgroup.controllers");
  if (!controllers) return Wrap("no cgroup v2 at " + *parent, std::move(controllers.error()));
  if (!listsWord(*controllers, kMemoryController))
    return Fail(fmt::format("the memory controller is not available in cgroup {}", *parent));
  if (auto delegated = delegateMemory(*parent); !delegated)
    return Wrap("failed to enable the memory controller", std::move(delegated.error()));

  const std::string path = *parent + "/" + std::string(kCoreCgroupName);
  // EEXIST is accepted: the folder of an earlier launch is reused and given the new limits.
  if (::mkdir(path.c_str(), kCgroupMode) != 0 && errno != EEXIST)
    return Wrap("failed to create the core's cgroup", ErrnoError("mkdir " + path, errno));
  const MemoryBounds bounds = memoryBounds(limitMiB);
  // Both files take decimal byte counts; a refused write of either fails the whole placement, so
  // no launch goes ahead with only one of the two bounds.
  for (auto [file, bytes] : {std::pair{"/memory.high", bounds.high}, std::pair{"/memory.max", bounds.max}}) {
    if (auto set = writeText(path + file, std::to_string(bytes)); !set)
      return Wrap("failed to set the core's memory limit", std::move(set.error()));
  }
  UniqueFd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!procs.valid())
    return Wrap("failed to open the core's cgroup", ErrnoError("open " + path + "/cgroup.procs", errno));
  // A reused folder's counter still holds kills from earlier launches, so its value now is the
  // baseline that later readings are compared with; an unreadable counter counts as 0.
  return CgroupPlacement{path, std::move(procs), readOomKills(path).value_or(0)};
}

Result<std::string> MemoryGuard::parentFolder() const {
  // A given parent skips every /proc lookup below, which lets tests point the guard at a folder of
  // their own.
  if (!cgroupParent_.empty()) return cgroupParent_;
  auto mountinfo = ReadFile(kSelfMountInfo);
  if (!mountinfo) return std::unexpected(std::move(mountinfo.error()));
  auto mount = findCgroup2Mount(*mountinfo);
  if (!mount) return Fail("no cgroup v2 hierarchy is mounted");
  auto own = ReadFile(kSelfCgroup);
  if (!own) return std::unexpected(std::move(own.error()));
  auto path = unifiedCgroupPath(*own);
  if (!path) return Fail("the server is in no cgroup v2");
  auto folder = cgroupFolder(*mount, *path);
  if (!folder) return Fail(fmt::format("the server's cgroup {} is not under the mounted hierarchy", *path));
  return *folder;
}

}  // namespace qm::core
