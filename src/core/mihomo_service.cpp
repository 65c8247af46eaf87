#include "core/mihomo_service.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/fs.h"
#include "common/log.h"
#include "core/core_yaml.h"
#include "core/pid_file.h"
#include "core/readiness.h"
#include "routing/constants.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// How often the readiness wait looks at the controller and the TUN device;
// an exit of the core ends the wait at once, whatever this says.
constexpr auto kReadyInterval = 100ms;
// One look at the controller: it answers /version from memory at once.
constexpr auto kProbeLimit = 1000ms;
constexpr mode_t kLogFileMode = 0644;
constexpr mode_t kCoreConfigMode = 0644;
// How long the exit of a core killed in its cgroup waits for the kernel to
// count a kill for lack of memory: it counts just after it sends SIGKILL.
constexpr auto kOomCountWait = 100ms;
constexpr auto kOomCountPoll = 5ms;

bool shouldSetupRouting(const config::Config& c) {
  return !(c.Mihomo.Routing.TCP == routing::kModeDisable && c.Mihomo.Routing.UDP == routing::kModeDisable);
}

bool tunWanted(const config::Config& c) {
  return c.Mihomo.Routing.TCP == routing::kModeTun || c.Mihomo.Routing.UDP == routing::kModeTun;
}

std::string tunDeviceName(const config::Config& c) {
  return c.Mihomo.Routing.TunDevice.empty() ? std::string(kDefaultTunDevice) : c.Mihomo.Routing.TunDevice;
}

// The modes a core was started with, as recorded beside its PID file.
std::string modesRecord(const config::Config& c) {
  const auto& r = c.Mihomo.Routing;
  return r.TCP + "\n" + r.UDP + "\n" + r.TunDevice + "\n";
}

// "10m" for whole minutes, else as the readiness wait writes times.
std::string formatWindow(std::chrono::milliseconds window) {
  if (window.count() > 0 && window.count() % 60000 == 0) return std::to_string(window.count() / 60000) + "m";
  return formatElapsed(window);
}

routing::Bypass bypassOf(const config::Config& c) {
  return {c.Mihomo.Routing.BypassInterfaces, c.Mihomo.Routing.BypassCIDRs};
}

std::string_view routingHealthName(routing::RoutingHealth health) {
  switch (health) {
    case routing::RoutingHealth::kInstalled:
      return "installed";
    case routing::RoutingHealth::kLost:
      return "lost";
    case routing::RoutingHealth::kOff:
      break;
  }
  return "off";
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  const long ms = static_cast<long>(elapsed.count());
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (long frac = ms % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

std::string oomKillText(int64_t limitMiB) {
  return fmt::format("killed by the kernel for lack of memory (limit {} MiB)", limitMiB);
}

MihomoService::MihomoService(config::ConfigStore& appConfig, routing::RoutingControl& nftablesService,
                             SupervisorPolicy policy, std::string cgroupParent)
    : appConfig_(appConfig),
      nftablesService_(nftablesService),
      policy_(policy),
      guard_(policy.configTestLimit),
      memoryGuard_(std::move(cgroupParent)) {
  tracker_.SetExitHandler([this](pid_t pid, int status) { onExit(pid, status); });
  watchdog_ = std::thread([this] { watch(); });
}

MihomoService::~MihomoService() { StopSupervising(); }

void MihomoService::StopSupervising() {
  tracker_.SetExitHandler(nullptr);
  {
    std::lock_guard lock(stateMu_);
    closing_ = true;
    restartAt_.reset();
  }
  stateChanged_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

std::string MihomoService::GetStatus() { return status(*appConfig_.Snapshot()); }

std::optional<std::string_view> MihomoService::TryGetStatus() {
  std::optional<CoreTracker::Running> running;
  if (!tracker_.TryFindRunning(appConfig_.Snapshot()->Mihomo.WorkingDir, running)) return std::nullopt;
  return running ? kStatusRunning : kStatusStopped;
}

std::optional<pid_t> MihomoService::CorePid() {
  auto running = tracker_.FindRunning(appConfig_.Snapshot()->Mihomo.WorkingDir);
  if (!running) return std::nullopt;
  return running->pid;
}

CoreState MihomoService::GetState() {
  auto running = tracker_.FindRunning(appConfig_.Snapshot()->Mihomo.WorkingDir);
  return describeState(running ? std::optional<pid_t>(running->pid) : std::nullopt);
}

std::optional<CoreState> MihomoService::TryGetState() {
  std::optional<CoreTracker::Running> running;
  if (!tracker_.TryFindRunning(appConfig_.Snapshot()->Mihomo.WorkingDir, running)) return std::nullopt;
  return describeState(running ? std::optional<pid_t>(running->pid) : std::nullopt);
}

std::optional<MihomoService::CoreMemory> MihomoService::coreMemory(pid_t pid) {
  std::lock_guard lock(stateMu_);
  if (coreMemory_ && coreMemory_->pid == pid) return coreMemory_;
  return std::nullopt;
}

// The cgroup's charge covers whatever the core started; without one, the
// core's own resident set. One small file read: cheap enough for each poll.
std::optional<uint64_t> MihomoService::memoryBytes(pid_t pid) {
  auto memory = coreMemory(pid);
  if (memory && !memory->cgroup.empty()) {
    if (auto bytes = readCgroupMemory(memory->cgroup)) return bytes;
  }
  return readResidentMemory(pid);
}

CoreState MihomoService::describeState(std::optional<pid_t> runningPid) {
  const bool running = runningPid.has_value();
  std::optional<uint64_t> memory;
  std::optional<std::string> cgroupError;
  if (runningPid) {
    memory = memoryBytes(*runningPid);
    if (auto guarded = coreMemory(*runningPid); guarded && !guarded->cgroupError.empty())
      cgroupError = guarded->cgroupError;
  }
  std::lock_guard lock(stateMu_);
  std::string_view state = kStateStopped;
  // A core being brought back is still restarting until it is ready.
  if (supervision_ == Supervision::kRestarting) {
    state = kStateRestarting;
  } else if (running) {
    state = kStateRunning;
  } else if (supervision_ == Supervision::kFailed) {
    state = kStateFailed;
  }
  CoreState result{std::string(state), lastExit_, std::nullopt,
                   std::string(routingHealthName(nftablesService_.Health())), memory,
                   std::move(cgroupError)};
  // The core runs, but with the last working configuration, not the active one.
  if (running) result.fallback = FallbackReason();
  return result;
}

Result<> MihomoService::Start() {
  std::lock_guard lock(opMu_);
  const config::Config config = appConfig_.Get();
  if (auto tested = guard_.Test(config, config.Mihomo.ConfigPath); !tested) return tested;
  resetSupervision();
  return startGuarded(config, Origin::kUser);
}

Result<> MihomoService::Stop(bool saveState) {
  std::lock_guard lock(opMu_);
  const bool restartPending = resetSupervision() == Supervision::kRestarting;
  auto stopped = stop(saveState);
  // A core waiting to be restarted is stopped by cancelling the restart.
  if (!stopped && !(restartPending && stopped.error().Is(ErrorCode::kNotRunning))) return stopped;
  if (!stopped) {
    if (saveState) saveAutoStart(false);
    logger::Info("Mihomo service stopped successfully");
  }
  noteFallback(std::nullopt);
  return {};
}

Result<> MihomoService::Restart(ConfigTest test) {
  std::lock_guard lock(opMu_);
  const config::Config config = appConfig_.Get();
  // Tested before the stop, so a refused file leaves the running core alone.
  if (test == ConfigTest::kRun) {
    if (auto tested = guard_.Test(config, config.Mihomo.ConfigPath); !tested) return tested;
  }
  resetSupervision();
  logger::Info("Restarting mihomo service");
  if (auto stopped = stop(false); !stopped && !stopped.error().Is(ErrorCode::kNotRunning)) {
    logger::Error("Failed to stop mihomo: {}", stopped.error().Text());
    return Wrap("failed to stop mihomo", std::move(stopped.error()));
  }
  return startGuarded(config, Origin::kUser);
}

Result<> MihomoService::TestConfig(const std::string& file) { return guard_.Test(appConfig_.Get(), file); }

std::optional<std::string> MihomoService::FallbackReason() {
  std::lock_guard lock(fallbackMu_);
  return fallbackReason_;
}

void MihomoService::noteFallback(std::optional<std::string> reason) {
  std::lock_guard lock(fallbackMu_);
  fallbackReason_ = std::move(reason);
}

// Starts with config; only a core that became ready with it makes it the
// last good configuration.
Result<> MihomoService::startGuarded(const config::Config& config, Origin origin) {
  auto started = start(config, origin, std::nullopt);
  if (!started) return fallBack(config, origin, std::move(started.error()));
  guard_.RememberGood(config);
  return {};
}

// A start nobody waits on (server start-up, a restart after a crash): nobody
// is there to mend a refused file, and the last good one is better than none.
Result<> MihomoService::startUnattended(const config::Config& config, Origin origin) {
  if (auto tested = guard_.Test(config, config.Mihomo.ConfigPath); !tested)
    return fallBack(config, origin, std::move(tested.error()));
  return startGuarded(config, origin);
}

// The active configuration did not come up (or was refused where nobody can
// mend it): a router is better off with the configuration that last worked
// than with no core at all. Fails with reason when there is none, or it fails
// too; when it starts, the core runs and the result is an error that says so.
Result<> MihomoService::fallBack(const config::Config& config, Origin origin, Error reason) {
  auto copy = guard_.Fallback(config);
  if (!copy) return std::unexpected(std::move(reason));
  config::Config good = config;
  good.Mihomo.ConfigPath = *copy;
  if (auto started = start(good, origin, reason.Text()); !started) {
    logger::Error("Failed to start with the last working configuration: {}", started.error().Text());
    return std::unexpected(std::move(reason));
  }
  logger::Warn("Started with the last working configuration: {}", reason.Text());
  return Wrap(std::string(kFellBackText), std::move(reason));
}

Result<> MihomoService::RestoreState() {
  std::lock_guard lock(opMu_);
  resetSupervision();
  logger::Debug("Checking auto_start state");
  const config::Config config = appConfig_.Get();
  const bool fits = leftoverRoutingFits(config);
  if (!fits) {
    // After a crash of the server, or of the machine, whatever our earlier
    // run installed still diverts the LAN to a core that may be gone.
    logger::Debug("Removing routing left by an earlier run");
    cleanupRouting();
  }
  if (!config.Mihomo.AutoStart) {
    logger::Debug("Auto-start is disabled");
    return {};
  }
  logger::Info("Auto-start is enabled, checking mihomo status");
  if (status(config) == kStatusStopped) {
    logger::Info("Mihomo is stopped, starting automatically");
    return startUnattended(config, Origin::kUser);
  }
  if (!fits) {
    logger::Info("Mihomo runs with other routing modes, restarting it");
    return startUnattended(config, Origin::kUser);
  }
  logger::Info("Mihomo is already running");
  return {};
}

Result<> MihomoService::RefreshRouting() {
  std::lock_guard lock(opMu_);
  const config::Config config = appConfig_.Get();
  if (shouldSetupRouting(config) && nftablesService_.Health() == routing::RoutingHealth::kLost) {
    // Only the modes the core was started with: changed modes wait for its restart.
    auto running = tracker_.FindRunning(config.Mihomo.WorkingDir);
    if (running && tracker_.RecordedRouting(running->pidPath) == modesRecord(config)) {
      logger::Info("Installing the routing again, as it was lost");
      return setupRouting(config);
    }
  }
  std::lock_guard routingLock(routingMu_);
  return nftablesService_.SetBypass(bypassOf(config));
}

Result<> MihomoService::RemoveRouting() {
  std::lock_guard lock(routingMu_);
  return nftablesService_.CleanupTUNRouting();
}

// True when the routing in the kernel belongs to a core that runs and is
// to keep running with the modes it was started with.
bool MihomoService::leftoverRoutingFits(const config::Config& config) {
  if (!config.Mihomo.AutoStart) return false;
  auto running = tracker_.FindRunning(config.Mihomo.WorkingDir);
  return running && tracker_.RecordedRouting(running->pidPath) == modesRecord(config);
}

std::string MihomoService::status(const config::Config& config) {
  return std::string(tracker_.FindRunning(config.Mihomo.WorkingDir) ? kStatusRunning : kStatusStopped);
}

// fallback is why the core runs with other than the active file; it is
// published with the core, so no status shows a running core without it.
Result<> MihomoService::start(const config::Config& config, Origin origin, std::optional<std::string> fallback) {
  logger::Info("Starting mihomo service");

  if (auto killed = tracker_.KillExisting(config.Mihomo.WorkingDir); !killed) {
    logger::Error("Failed to kill existing mihomo: {}", killed.error().Text());
    return Wrap("failed to kill existing mihomo", std::move(killed.error()));
  }

  logger::Debug("Adjusting mihomo configuration");
  if (auto adjusted = adjustMihomoConfig(config); !adjusted) {
    logger::Error("Failed to adjust mihomo config: {}", adjusted.error().Text());
    return Wrap("failed to adjust mihomo config", std::move(adjusted.error()));
  }

  const std::string& logFile = config.Mihomo.LogFile;
  if (!logFile.empty() && fileExists(logFile)) {
    logger::Debug("Clearing old mihomo log file");
    if (auto removed = RemoveFile(logFile); !removed) {
      logger::Warn("Failed to clear old log file: {}", removed.error().Text());
      return Wrap("failed to clear old log file", std::move(removed.error()));
    }
  }

  const bool routing = shouldSetupRouting(config);
  auto launched = launch(config);
  if (!launched) return std::unexpected(std::move(launched.error()));
  const pid_t pid = launched->pid;

  const std::string pidPath = pidFilePath(config.Mihomo.WorkingDir);
  if (auto recorded = tracker_.Record(pidPath, *launched); !recorded) {
    tracker_.Discard(pid);
    logger::Error("Failed to write PID file: {}", recorded.error().Text());
    return Wrap("failed to write pid file", std::move(recorded.error()));
  }
  logger::Info("Mihomo process started (PID: {})", pid);

  // Also with both modes "disable": a start answers success only for a core that works.
  logger::Debug("Waiting for mihomo to be ready");
  if (auto ready = waitForMihomoReady(config, pid); !ready) {
    tracker_.Abandon(pidPath, pid);
    logger::Error("Mihomo not ready: {}", ready.error().Text());
    return Wrap("mihomo not ready", std::move(ready.error()));
  }
  noteFallback(std::move(fallback));
  // From here a death of the core takes the routing with it.
  supervise(pid);
  if (routing) {
    logger::Debug("Setting up routing");
    if (auto set = setupRouting(config); !set) {
      {
        std::lock_guard lock(stateMu_);
        supervised_ = 0;
        supervision_ = Supervision::kStopped;
      }
      tracker_.Abandon(pidPath, pid);
      // Modes set up before the one that failed would divert traffic to no core.
      cleanupRouting();
      logger::Error("Failed to setup routing: {}", set.error().Text());
      return Wrap("failed to setup routing", std::move(set.error()));
    }
  }
  tracker_.RecordRouting(pidPath, modesRecord(config));

  if (origin == Origin::kUser) saveAutoStart(true);
  logger::Info("Mihomo service started successfully");
  return {};
}

Result<> MihomoService::stop(bool saveState) {
  logger::Info("Stopping mihomo service");
  const config::Config config = appConfig_.Get();
  auto killed = tracker_.KillRunning(config.Mihomo.WorkingDir);
  if (!killed && !killed.error().Is(ErrorCode::kNotRunning)) return killed;

  // Whatever the modes say now, and whether or not a core ran: no routing of
  // ours may outlive the core.
  logger::Debug("Cleaning up routing");
  cleanupRouting();
  if (!killed) return killed;
  if (saveState) {
    logger::Debug("Saving auto_start state to config");
    saveAutoStart(false);
  }
  logger::Info("Mihomo service stopped successfully");
  return {};
}

Result<> MihomoService::setupRouting(const config::Config& config) {
  std::lock_guard lock(routingMu_);
  // Installed routing (a restart's) has its sets updated; the set-up below
  // replaces it anyway.
  if (auto kept = nftablesService_.SetBypass(bypassOf(config)); !kept) return kept;
  const auto& r = config.Mihomo.Routing;
  return nftablesService_.SetupRouting(r.TCP, r.UDP, r.TunDevice);
}

void MihomoService::cleanupRouting() {
  std::lock_guard lock(routingMu_);
  (void)nftablesService_.CleanupTUNRouting();
}

Result<> MihomoService::adjustMihomoConfig(const config::Config& config) {
  const std::string& path = config.Mihomo.ConfigPath;
  auto text = ReadFile(path);
  if (!text) return Wrap("failed to read mihomo config", std::move(text.error()));
  const std::string edited = adjustTunBlock(*text, tunWanted(config), tunDeviceName(config));
  if (auto written = WriteFileAtomic(path, edited, kCoreConfigMode); !written)
    return Wrap("failed to write mihomo config", std::move(written.error()));
  return {};
}

Result<CoreTracker::Launched> MihomoService::launch(const config::Config& config) {
  const auto& m = config.Mihomo;
  logger::Debug("Starting mihomo core: {}", m.CorePath);
  UniqueFd out;
  if (!m.LogFile.empty()) {
    out.reset(::open(m.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode));
    if (!out.valid()) {
      Error cause = ErrnoError("open " + m.LogFile, errno);
      logger::Error("Failed to open log file: {}", cause.Text());
      return Wrap("failed to open log file", std::move(cause));
    }
  }
  GuardedLaunch guarded = memoryGuard_.Prepare(m.MemoryLimit);
  SpawnOptions options{std::move(guarded.environment), guarded.cgroup ? guarded.cgroup->procs.get() : -1};
  auto pid = spawnProcess(m.CorePath, {"-d", m.WorkingDir, "-f", m.ConfigPath}, out.valid() ? out.get() : -1, options);
  if (!pid) {
    logger::Error("Failed to start mihomo: {}", pid.error().Text());
    return Wrap("failed to start mihomo", std::move(pid.error()));
  }
  auto launched = tracker_.Adopt(*pid);
  std::lock_guard lock(stateMu_);
  coreMemory_ = CoreMemory{*pid, std::max<int64_t>(m.MemoryLimit, 0), guarded.cgroup ? guarded.cgroup->path : "",
                           guarded.cgroup ? guarded.cgroup->oomKillsBefore : 0, std::move(guarded.cgroupError)};
  return launched;
}

// Ready means: alive, and its controller answers (or, when its configuration
// names none, still alive after policy_.settleTime), and in TUN mode its
// device exists. A core that exits meanwhile ends the wait at once.
Result<> MihomoService::waitForMihomoReady(const config::Config& config, pid_t pid) {
  using Clock = std::chrono::steady_clock;
  const bool tun = tunWanted(config);
  const std::string device = tunDeviceName(config);
  if (tun)
    logger::Debug("Waiting for TUN interface to be ready");
  else
    logger::Debug("Waiting for mihomo process to be ready");
  std::optional<std::string> url;
  std::string secret;
  if (auto external = config::ReadMihomoExternal(config.Mihomo.ConfigPath)) {
    url = controllerVersionUrl(external->ExternalController);
    secret = external->Secret;
  }
  const auto began = Clock::now();
  const auto deadline = began + policy_.readyTimeout;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  bool answered = false;
  for (;;) {
    if (tracker_.WaitExit(pid, 0ms)) return std::unexpected(exitedDuringStartup(config, pid));
    if (!answered) {
      answered = url ? controllerAnswers(*url, secret, std::min(kProbeLimit, std::max(left(), 1ms)))
                     : Clock::now() - began >= policy_.settleTime;
    }
    if (answered && !tun) {
      logger::Info("Mihomo process is ready");
      return {};
    }
    if (answered && ::if_nametoindex(device.c_str()) != 0) {
      logger::Info("TUN interface is ready");
      return {};
    }
    if (answered) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
      logger::Debug("TUN interface not ready yet, elapsed: {}", formatElapsed(elapsed));
    }
    if (left() <= 0ms) break;
    if (tracker_.WaitExit(pid, std::min(kReadyInterval, left()))) return std::unexpected(exitedDuringStartup(config, pid));
  }
  if (tun && answered) {
    logger::Error("Timeout waiting for TUN interface");
    return Fail(ErrorCode::kTimeout, "timeout waiting for TUN interface");
  }
  logger::Error("Timeout waiting for mihomo to be ready");
  return Fail(ErrorCode::kTimeout, "timeout waiting for mihomo to be ready");
}

// "mihomo exited during start-up: exit status 1: <the core's last lines>".
Error MihomoService::exitedDuringStartup(const config::Config& config, pid_t pid) {
  logger::Error("Mihomo process died unexpectedly");
  const auto status = tracker_.ExitStatus(pid);
  Error exit{status ? describeCoreExit(pid, *status) : std::string("exited"), {}};
  if (std::string tail = outputTail(config.Mihomo.LogFile); !tail.empty())
    exit.cause = std::make_shared<const Error>(Error{std::move(tail), {}});
  return Error{"mihomo exited during start-up", std::make_shared<const Error>(std::move(exit))};
}

// A SIGKILL that the core's cgroup counts as a kill for lack of memory is
// called one. Without a cgroup nothing tells who sent a SIGKILL, so none is.
std::string MihomoService::describeCoreExit(pid_t pid, int status) {
  const auto memory = coreMemory(pid);
  if (!memory || memory->cgroup.empty() || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
    return describeExitStatus(status);
  const auto deadline = std::chrono::steady_clock::now() + kOomCountWait;
  for (;;) {
    if (readOomKills(memory->cgroup).value_or(0) > memory->oomKillsBefore) return oomKillText(memory->limitMiB);
    if (std::chrono::steady_clock::now() >= deadline) return describeExitStatus(status);
    std::this_thread::sleep_for(kOomCountPoll);
  }
}

void MihomoService::saveAutoStart(bool value) {
  if (auto saved = appConfig_.Update([value](config::Config& c) { c.Mihomo.AutoStart = value; }); !saved)
    logger::Warn("Failed to save auto_start state: {}", saved.error().Text());
}

// A user operation takes over: pending restarts are cancelled, the crash
// budget is full again, and exits seen before now are not acted on.
MihomoService::Supervision MihomoService::resetSupervision() {
  std::lock_guard lock(stateMu_);
  ++epoch_;
  const Supervision before = supervision_;
  supervision_ = Supervision::kStopped;
  supervised_ = 0;
  crashes_.clear();
  restartAt_.reset();
  return before;
}

void MihomoService::supervise(pid_t pid) {
  std::lock_guard lock(stateMu_);
  supervised_ = pid;
  supervision_ = Supervision::kRunning;
}

// On the collector's thread: hands the exit to the watchdog and returns.
void MihomoService::onExit(pid_t pid, int status) {
  {
    std::lock_guard lock(stateMu_);
    if (closing_) return;
    exits_.emplace_back(pid, status);
  }
  stateChanged_.notify_all();
}

void MihomoService::watch() {
  std::unique_lock lock(stateMu_);
  while (!closing_) {
    if (!exits_.empty()) {
      const auto [pid, status] = exits_.front();
      exits_.pop_front();
      lock.unlock();
      handleExit(pid, status);
      lock.lock();
      continue;
    }
    if (restartAt_ && std::chrono::steady_clock::now() >= *restartAt_) {
      restartAt_.reset();
      const uint64_t epoch = epoch_;
      lock.unlock();
      restartAfterCrash(epoch);
      lock.lock();
      continue;
    }
    if (restartAt_)
      stateChanged_.wait_until(lock, *restartAt_);
    else
      stateChanged_.wait(lock);
  }
}

void MihomoService::handleExit(pid_t pid, int status) {
  uint64_t epoch = 0;
  const std::string how = describeCoreExit(pid, status);
  {
    std::lock_guard lock(stateMu_);
    if (pid != supervised_) return;  // not the core that runs, or stopped on purpose
    supervised_ = 0;
    lastExit_ = how;
    epoch = epoch_;
  }
  if (appConfig_.Get().Mihomo.Routing.FailOpen) {
    std::lock_guard lock(routingMu_);
    if (epoch_ == epoch) {
      (void)nftablesService_.CleanupTUNRouting();
      logger::Warn("Mihomo exited unexpectedly ({}): routing removed, the LAN goes direct", how);
    }
  } else {
    logger::Warn("Mihomo exited unexpectedly ({}): routing kept, as mihomo.routing.fail_open is false", how);
  }
  recordCrash(epoch, how);
}

// Counts a crash against the budget and schedules the next restart, or gives up.
void MihomoService::recordCrash(uint64_t epoch, const std::string& why) {
  std::lock_guard lock(stateMu_);
  if (closing_ || epoch_ != epoch) return;
  const auto now = std::chrono::steady_clock::now();
  crashes_.push_back(now);
  while (!crashes_.empty() && now - crashes_.front() >= policy_.crashWindow) crashes_.pop_front();
  if (crashes_.size() >= policy_.crashBudget) {
    supervision_ = Supervision::kFailed;
    restartAt_.reset();
    lastExit_ = fmt::format("{}; crashed {} times within {}, not restarted", why, crashes_.size(),
                            formatWindow(policy_.crashWindow));
    logger::Error("Mihomo crashed {} times within {}; it stays stopped", crashes_.size(),
                  formatWindow(policy_.crashWindow));
    return;
  }
  auto delay = policy_.firstBackoff;
  for (size_t i = 1; i < crashes_.size() && delay < policy_.maxBackoff; ++i) delay *= 2;
  delay = std::min(delay, policy_.maxBackoff);
  supervision_ = Supervision::kRestarting;
  lastExit_ = why;
  restartAt_ = now + delay;
  logger::Info("Restarting mihomo in {}", formatElapsed(delay));
  stateChanged_.notify_all();
}

void MihomoService::restartAfterCrash(uint64_t epoch) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lock(stateMu_);
    if (closing_ || epoch_ != epoch || supervision_ != Supervision::kRestarting) return;
  }
  auto started = startUnattended(appConfig_.Get(), Origin::kWatchdog);
  if (started) return;
  {
    // Back with the last working configuration: it runs, and is supervised.
    std::lock_guard lock(stateMu_);
    if (supervision_ == Supervision::kRunning) return;
  }
  logger::Error("Failed to restart mihomo: {}", started.error().Text());
  recordCrash(epoch, started.error().Text());
}

}  // namespace qm::core
