#include "core/core_tracker.h"

#include <signal.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "common/fs.h"
#include "common/log.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// SIGKILL takes effect at once unless the process sleeps in the kernel; this
// bounds the wait for the old core to let go of its ports before the new one binds.
constexpr auto kKillWait = 2000ms;
constexpr auto kGonePollInterval = 10ms;
// How long TryFindRunning answers again from what it last found, unless the
// records changed or a launched core exited since: status polled thousands
// of times a second reads the PID file once in a while, not each time.
constexpr auto kQuickReuse = 20ms;

std::atomic<uint64_t> nextTrackerId{1};
// How long TryFindRunning waits for another quick holder of the PID files.
constexpr auto kQuickLockWait = 1ms;

// Counts a kill in progress for its whole life, lock included.
class Killing {
 public:
  explicit Killing(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Killing() { --count_; }
  Killing(const Killing&) = delete;
  Killing& operator=(const Killing&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

uint64_t CoreTracker::nextId() { return nextTrackerId++; }

std::optional<CoreTracker::Running> CoreTracker::FindRunning(const std::string& workingDir) {
  Changing lock(*this);
  return findRunning(workingDir);
}

bool CoreTracker::TryFindRunning(const std::string& workingDir, std::optional<Running>& found) {
  // Per thread, so that the I/O threads share no lock on this path.
  struct Recent {
    uint64_t tracker;
    uint64_t generation;
    std::chrono::steady_clock::time_point at;
    std::string workingDir;
    std::optional<Running> found;
  };
  thread_local std::optional<Recent> recent;
  if (killing_ > 0) return false;
  // Read before the records are: a change after this makes the result stale.
  const uint64_t generation = generation_.load();
  const auto now = std::chrono::steady_clock::now();
  if (recent && recent->tracker == id_ && recent->generation == generation && now - recent->at < kQuickReuse &&
      recent->workingDir == workingDir) {
    found = recent->found;
    return true;
  }
  std::unique_lock lock(pidMu_, kQuickLockWait);
  if (!lock.owns_lock()) return false;
  found = findRunning(workingDir);
  recent = Recent{id_, generation, now, workingDir, found};
  return true;
}

// pidMu_ is held.
std::optional<CoreTracker::Running> CoreTracker::findRunning(const std::string& workingDir) {
  for (const std::string& pidPath : pidFileCandidates(workingDir)) {
    auto text = ReadFile(pidPath);
    if (!text) {
      if (pidPath != pidFilePath(workingDir)) forgetPidFile(pidPath);
      continue;
    }
    auto pid = parsePid(*text);
    if (!pid) continue;  // left in place; the next start removes it
    if (isLiveCore(pidPath, *pid)) return Running{pidPath, static_cast<pid_t>(*pid)};
    (void)RemoveFile(pidPath);
    forgetPidFile(pidPath);
  }
  return std::nullopt;
}

Result<> CoreTracker::KillExisting(const std::string& workingDir) {
  Killing killing(killing_);
  Changing lock(*this);
  const auto candidates = pidFileCandidates(workingDir);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (auto killed = killAt(candidates[i], i == 0); !killed) return killed;
  }
  return {};
}

// One PID file's share of KillExisting; pidMu_ is held. Only the file of
// the current working directory reports a missing file.
Result<> CoreTracker::killAt(const std::string& pidPath, bool current) {
  auto text = ReadFile(pidPath);
  if (!text) {
    if (current) logger::Debug("No existing mihomo PID file found");
    return {};
  }
  auto pid = parsePid(*text);
  if (!pid) {
    logger::Warn("Invalid PID file format, removing: {}", pid.error().Text());
    (void)RemoveFile(pidPath);
    forgetPidFile(pidPath);
    return {};
  }
  // A dead core, or a PID now used by another program: the launch overwrites the file.
  if (!isLiveCore(pidPath, *pid)) return {};

  logger::Info("Killing existing mihomo process (PID: {})", *pid);
  if (int err = signalCore(static_cast<pid_t>(*pid)); err != 0)
    return Wrap("failed to kill existing mihomo process", ErrnoError("kill " + std::to_string(*pid), err));
  waitGone(static_cast<pid_t>(*pid));
  if (auto removed = RemoveFile(pidPath); !removed)
    return Wrap("failed to remove old pid file", std::move(removed.error()));
  forgetPidFile(pidPath);
  logger::Info("Existing mihomo process killed successfully");
  return {};
}

Result<> CoreTracker::KillRunning(const std::string& workingDir) {
  Killing killing(killing_);
  Changing lock(*this);
  auto running = findRunning(workingDir);
  if (!running) {
    logger::Warn("Mihomo is already stopped");
    return Fail(ErrorCode::kNotRunning, std::string(kNotRunningText));
  }
  const std::string& pidPath = running->pidPath;
  auto text = ReadFile(pidPath);
  if (!text) {
    logger::Error("Failed to read PID file: {}", text.error().Text());
    return Wrap("failed to read pid file", std::move(text.error()));
  }
  auto pid = parsePid(*text);
  if (!pid) {
    logger::Error("Failed to parse PID: {}", pid.error().Text());
    return Wrap("failed to parse pid", std::move(pid.error()));
  }
  logger::Debug("Killing mihomo process (PID: {})", *pid);
  if (isLiveCore(pidPath, *pid)) {
    if (int err = signalCore(static_cast<pid_t>(*pid)); err != 0 && err != ESRCH) {
      Error cause = ErrnoError("kill " + std::to_string(*pid), err);
      logger::Error("Failed to kill process: {}", cause.Text());
      return Wrap("failed to kill process", std::move(cause));
    }
    waitGone(static_cast<pid_t>(*pid));
  }
  if (auto removed = RemoveFile(pidPath); !removed) {
    logger::Warn("Failed to remove PID file: {}", removed.error().Text());
    return Wrap("failed to remove pid file", std::move(removed.error()));
  }
  forgetPidFile(pidPath);
  return {};
}

CoreTracker::Launched CoreTracker::Adopt(pid_t pid) {
  // Read before the collector exists: until then nothing can reap the child,
  // so its /proc entry is there even when it has already exited.
  Launched launched{pid, identityOf(pid)};
  launched_.Add(pid);
  return launched;
}

Result<> CoreTracker::Record(const std::string& pidPath, const Launched& launched) {
  Changing lock(*this);
  if (!launched.identity) return std::unexpected(launched.identity.error());
  if (auto written = writePidFile(pidPath, launched.pid); !written) return written;
  if (auto written = writeIdentityFile(identityPath(pidPath), *launched.identity); !written) {
    (void)RemoveFile(pidPath);
    return written;
  }
  launchedPidPath_ = pidPath;
  return {};
}

void CoreTracker::Discard(pid_t pid) {
  launched_.Kill(pid);
  launched_.WaitExit(pid, kKillWait);
}

void CoreTracker::Abandon(const std::string& pidPath, pid_t pid) {
  Discard(pid);
  Changing lock(*this);
  (void)RemoveFile(pidPath);
  forgetPidFile(pidPath);
}

CoreTracker::LaunchState CoreTracker::Probe(const std::string& pidPath) {
  Changing lock(*this);
  auto text = ReadFile(pidPath);
  if (!text) return LaunchState::kUnreadable;
  auto pid = parsePid(*text);
  if (!pid) return LaunchState::kUnreadable;
  return isLiveCore(pidPath, *pid) ? LaunchState::kLive : LaunchState::kDied;
}

bool CoreTracker::WaitExit(pid_t pid, std::chrono::milliseconds limit) { return launched_.WaitExit(pid, limit); }

std::optional<int> CoreTracker::ExitStatus(pid_t pid) { return launched_.ExitStatus(pid); }

void CoreTracker::SetExitHandler(LaunchedCores::ExitHandler handler) {
  launched_.SetExitHandler([this, handler = std::move(handler)](pid_t pid, int status) {
    ++generation_;
    if (handler) handler(pid, status);
  });
}

void CoreTracker::RecordRouting(const std::string& pidPath, const std::string& modes) {
  Changing lock(*this);
  if (auto written = WriteFileAtomic(routingRecordPath(pidPath), modes, kPidFileMode); !written)
    logger::Warn("Failed to record the routing modes: {}", written.error().Text());
}

std::string CoreTracker::RecordedRouting(const std::string& pidPath) {
  Changing lock(*this);
  return ReadFile(routingRecordPath(pidPath)).value_or("");
}

// The liveness probe: the PID is positive, signal 0 reaches it, it is not a
// zombie, and it is the process this server launched for that PID file,
// known either as our own unreaped child or by the identity record.
bool CoreTracker::isLiveCore(const std::string& pidPath, long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  const auto p = static_cast<pid_t>(pid);
  switch (launched_.Probe(p)) {
    case LaunchedCores::State::kRunning: return true;
    case LaunchedCores::State::kExited: return false;
    case LaunchedCores::State::kUnknown: break;
  }
  if (::kill(p, 0) != 0) return false;
  auto stat = readProcessStat(p);
  if (!stat || stat->Gone()) return false;
  auto text = ReadFile(identityPath(pidPath));
  if (!text) return false;
  auto recorded = parseIdentity(*text);
  return recorded && recorded->bootId == readBootId() && recorded->startTime == stat->startTime;
}

// pidMu_ is held. SIGKILL for a confirmed core; an errno value, 0 on success.
int CoreTracker::signalCore(pid_t pid) {
  switch (launched_.Probe(pid)) {
    case LaunchedCores::State::kRunning: return launched_.Kill(pid) ? 0 : ESRCH;
    case LaunchedCores::State::kExited: return ESRCH;
    case LaunchedCores::State::kUnknown: break;
  }
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

// Waits, bounded, until a killed core is gone, so that its ports and TUN
// device are free before a new core starts.
void CoreTracker::waitGone(pid_t pid) {
  if (launched_.Probe(pid) != LaunchedCores::State::kUnknown) {
    launched_.WaitExit(pid, kKillWait);
    return;
  }
  // Not our child (launched before this server started): init collects it.
  const auto before = readProcessStat(pid);
  const auto deadline = std::chrono::steady_clock::now() + kKillWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = readProcessStat(pid);
    if (!now || now->Gone() || (before && now->startTime != before->startTime)) return;
    std::this_thread::sleep_for(kGonePollInterval);
  }
}

// pidMu_ is held. Drops the identity record of a PID file that was removed or
// found stale, and stops remembering it.
void CoreTracker::forgetPidFile(const std::string& pidPath) {
  (void)RemoveFile(identityPath(pidPath));
  (void)RemoveFile(routingRecordPath(pidPath));
  if (launchedPidPath_ == pidPath) launchedPidPath_.clear();
}

// pidMu_ is held. The PID file of the current working directory, then the one
// of the last core launched here when the working directory changed since.
std::vector<std::string> CoreTracker::pidFileCandidates(const std::string& workingDir) {
  std::vector<std::string> paths{pidFilePath(workingDir)};
  if (!launchedPidPath_.empty() && launchedPidPath_ != paths.front()) paths.push_back(launchedPidPath_);
  return paths;
}

}  // namespace qm::core
