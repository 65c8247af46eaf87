#include "core/mihomo_service.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "common/fs.h"
#include "common/log.h"
#include "core/core_yaml.h"
#include "core/pid_file.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

constexpr char kRunning[] = "running";
constexpr char kStopped[] = "stopped";
constexpr char kDisable[] = "disable";
constexpr char kTun[] = "tun";
// The core is given 20 looks, 500 ms apart, to come up (and create its TUN
// device); it creates the device within 10 s of the launch.
constexpr auto kReadyTimeout = 10000ms;
constexpr auto kReadyInterval = 500ms;
// SIGKILL takes effect at once unless the process sleeps in the kernel; this
// bounds the wait for the old core to let go of its ports before the new one binds.
constexpr auto kKillWait = 2000ms;
constexpr auto kGonePollInterval = 10ms;
constexpr mode_t kLogFileMode = 0644;
constexpr mode_t kCoreConfigMode = 0644;

bool shouldSetupRouting(const config::Config& c) {
  return !(c.Mihomo.Routing.TCP == kDisable && c.Mihomo.Routing.UDP == kDisable);
}

bool tunWanted(const config::Config& c) {
  return c.Mihomo.Routing.TCP == kTun || c.Mihomo.Routing.UDP == kTun;
}

std::string tunDeviceName(const config::Config& c) {
  return c.Mihomo.Routing.TunDevice.empty() ? std::string(kDefaultTunDevice) : c.Mihomo.Routing.TunDevice;
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(ErrnoError("remove " + path, errno));
  return {};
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

MihomoService::MihomoService(config::ConfigStore& appConfig, routing::RoutingControl& nftablesService)
    : appConfig_(appConfig), nftablesService_(nftablesService) {}

std::string MihomoService::GetStatus() { return status(appConfig_.Get()); }

Result<> MihomoService::Start() {
  std::lock_guard lock(opMu_);
  return start();
}

Result<> MihomoService::Stop(bool saveState) {
  std::lock_guard lock(opMu_);
  return stop(saveState);
}

Result<> MihomoService::Restart() {
  std::lock_guard lock(opMu_);
  logger::Info("Restarting mihomo service");
  if (auto stopped = stop(false); !stopped) {
    // Above all "mihomo is not running": a stopped core is simply started.
    if (status(appConfig_.Get()) != kStopped) {
      logger::Error("Failed to stop mihomo: {}", stopped.error().Text());
      return Wrap("failed to stop mihomo", std::move(stopped.error()));
    }
  }
  return start();
}

Result<> MihomoService::RestoreState() {
  std::lock_guard lock(opMu_);
  logger::Debug("Checking auto_start state");
  const config::Config config = appConfig_.Get();
  if (!config.Mihomo.AutoStart) {
    logger::Debug("Auto-start is disabled");
    return {};
  }
  logger::Info("Auto-start is enabled, checking mihomo status");
  if (status(config) == kStopped) {
    logger::Info("Mihomo is stopped, starting automatically");
    return start();
  }
  logger::Info("Mihomo is already running");
  return {};
}

std::string MihomoService::status(const config::Config& config) {
  std::lock_guard lock(pidMu_);
  return findRunningCore(config) ? kRunning : kStopped;
}

Result<> MihomoService::start() {
  logger::Info("Starting mihomo service");
  const config::Config config = appConfig_.Get();

  if (auto killed = killExistingMihomo(config); !killed) {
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
    if (auto removed = removeFile(logFile); !removed) {
      logger::Warn("Failed to clear old log file: {}", removed.error().Text());
      return Wrap("failed to clear old log file", std::move(removed.error()));
    }
  }

  const bool routing = shouldSetupRouting(config);
  auto launched = launch(config);
  if (!launched) return std::unexpected(std::move(launched.error()));
  const pid_t pid = launched->pid;

  const std::string pidPath = pidFilePath(config.Mihomo.WorkingDir);
  if (auto recorded = recordLaunch(pidPath, *launched); !recorded) {
    launched_.Kill(pid);
    launched_.WaitExit(pid, kKillWait);
    logger::Error("Failed to write PID file: {}", recorded.error().Text());
    return Wrap("failed to write pid file", std::move(recorded.error()));
  }
  logger::Info("Mihomo process started (PID: {})", pid);

  if (routing) {
    logger::Debug("Waiting for mihomo to be ready");
    if (auto ready = waitForMihomoReady(config, pidPath); !ready) {
      abandonLaunch(pidPath, pid);
      logger::Error("Mihomo not ready: {}", ready.error().Text());
      return Wrap("mihomo not ready", std::move(ready.error()));
    }
    logger::Debug("Setting up routing");
    const auto& r = config.Mihomo.Routing;
    if (auto set = nftablesService_.SetupRouting(r.TCP, r.UDP, r.TunDevice); !set) {
      abandonLaunch(pidPath, pid);
      logger::Error("Failed to setup routing: {}", set.error().Text());
      return Wrap("failed to setup routing", std::move(set.error()));
    }
  }

  saveAutoStart(true);
  logger::Info("Mihomo service started successfully");
  return {};
}

Result<> MihomoService::stop(bool saveState) {
  logger::Info("Stopping mihomo service");
  const config::Config config = appConfig_.Get();
  {
    std::lock_guard lock(pidMu_);
    auto running = findRunningCore(config);
    if (!running) {
      logger::Warn("Mihomo is already stopped");
      return Fail("mihomo is not running");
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
    if (auto removed = removeFile(pidPath); !removed) {
      logger::Warn("Failed to remove PID file: {}", removed.error().Text());
      return Wrap("failed to remove pid file", std::move(removed.error()));
    }
    forgetPidFile(pidPath);
  }

  if (shouldSetupRouting(config)) {
    logger::Debug("Cleaning up routing");
    (void)nftablesService_.CleanupTUNRouting();
  }
  if (saveState) {
    logger::Debug("Saving auto_start state to config");
    saveAutoStart(false);
  }
  logger::Info("Mihomo service stopped successfully");
  return {};
}

Result<> MihomoService::killExistingMihomo(const config::Config& config) {
  std::lock_guard lock(pidMu_);
  const auto candidates = pidFileCandidates(config);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (auto killed = killAt(candidates[i], i == 0); !killed) return killed;
  }
  return {};
}

// One PID file's share of killExistingMihomo; pidMu_ is held. Only the file of
// the current working directory reports a missing file.
Result<> MihomoService::killAt(const std::string& pidPath, bool current) {
  auto text = ReadFile(pidPath);
  if (!text) {
    if (current) logger::Debug("No existing mihomo PID file found");
    return {};
  }
  auto pid = parsePid(*text);
  if (!pid) {
    logger::Warn("Invalid PID file format, removing: {}", pid.error().Text());
    (void)removeFile(pidPath);
    forgetPidFile(pidPath);
    return {};
  }
  // A dead core, or a PID now used by another program: the launch overwrites the file.
  if (!isLiveCore(pidPath, *pid)) return {};

  logger::Info("Killing existing mihomo process (PID: {})", *pid);
  if (int err = signalCore(static_cast<pid_t>(*pid)); err != 0)
    return Wrap("failed to kill existing mihomo process", ErrnoError("kill " + std::to_string(*pid), err));
  waitGone(static_cast<pid_t>(*pid));
  if (auto removed = removeFile(pidPath); !removed)
    return Wrap("failed to remove old pid file", std::move(removed.error()));
  forgetPidFile(pidPath);
  logger::Info("Existing mihomo process killed successfully");
  return {};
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

Result<MihomoService::Launched> MihomoService::launch(const config::Config& config) {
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
  auto pid = spawnProcess(m.CorePath, {"-d", m.WorkingDir, "-f", m.ConfigPath}, out.valid() ? out.get() : -1);
  if (!pid) {
    logger::Error("Failed to start mihomo: {}", pid.error().Text());
    return Wrap("failed to start mihomo", std::move(pid.error()));
  }
  // Read before the collector exists: until then nothing can reap the child,
  // so its /proc entry is there even when it has already exited.
  Launched launched{*pid, identityOf(*pid)};
  launched_.Add(*pid);
  return launched;
}

// Writes the PID file and the identity record beside it. pidMu_ is held
// across both, so no probe of this server sees one without the other.
Result<> MihomoService::recordLaunch(const std::string& pidPath, const Launched& launched) {
  std::lock_guard lock(pidMu_);
  if (!launched.identity) return std::unexpected(launched.identity.error());
  if (auto written = writePidFile(pidPath, launched.pid); !written) return written;
  if (auto written = writeIdentityFile(identityPath(pidPath), *launched.identity); !written) {
    (void)removeFile(pidPath);
    return written;
  }
  launchedPidPath_ = pidPath;
  return {};
}

// Undoes a launch whose core never became usable: kills it, removes its PID file.
void MihomoService::abandonLaunch(const std::string& pidPath, pid_t pid) {
  launched_.Kill(pid);
  launched_.WaitExit(pid, kKillWait);
  std::lock_guard lock(pidMu_);
  (void)removeFile(pidPath);
  forgetPidFile(pidPath);
}

Result<> MihomoService::waitForMihomoReady(const config::Config& config, const std::string& pidPath) {
  const bool tun = tunWanted(config);
  const std::string device = tunDeviceName(config);
  if (tun)
    logger::Debug("Waiting for TUN interface to be ready");
  else
    logger::Debug("Waiting for mihomo process to be ready");
  for (auto elapsed = 0ms; elapsed < kReadyTimeout; elapsed += kReadyInterval) {
    switch (readyAttempt(pidPath, tun, device, elapsed)) {
      case Attempt::kReady: return {};
      case Attempt::kDied: return Fail("mihomo process died");
      case Attempt::kNotYet: break;
    }
    std::this_thread::sleep_for(kReadyInterval);
  }
  if (tun) {
    logger::Error("Timeout waiting for TUN interface");
    return Fail("timeout waiting for TUN interface");
  }
  logger::Error("Timeout waiting for mihomo to be ready");
  return Fail("timeout waiting for mihomo to be ready");
}

MihomoService::Attempt MihomoService::readyAttempt(const std::string& pidPath, bool tun,
                                                   const std::string& device,
                                                   std::chrono::milliseconds elapsed) {
  {
    std::lock_guard lock(pidMu_);
    auto text = ReadFile(pidPath);
    if (!text) return Attempt::kNotYet;
    auto pid = parsePid(*text);
    if (!pid) return Attempt::kNotYet;
    if (!isLiveCore(pidPath, *pid)) {
      logger::Error("Mihomo process died unexpectedly");
      return Attempt::kDied;
    }
  }
  if (!tun) {
    logger::Info("Mihomo process is ready");
    return Attempt::kReady;
  }
  if (::if_nametoindex(device.c_str()) != 0) {
    logger::Info("TUN interface is ready");
    return Attempt::kReady;
  }
  logger::Debug("TUN interface not ready yet, elapsed: {}", formatElapsed(elapsed));
  return Attempt::kNotYet;
}

void MihomoService::saveAutoStart(bool value) {
  if (auto saved = appConfig_.Update([value](config::Config& c) { c.Mihomo.AutoStart = value; }); !saved)
    logger::Warn("Failed to save auto_start state: {}", saved.error().Text());
}

// pidMu_ is held. Removes the files that name no live core.
std::optional<MihomoService::RunningCore> MihomoService::findRunningCore(const config::Config& config) {
  for (const std::string& pidPath : pidFileCandidates(config)) {
    auto text = ReadFile(pidPath);
    if (!text) {
      if (pidPath != pidFilePath(config.Mihomo.WorkingDir)) forgetPidFile(pidPath);
      continue;
    }
    auto pid = parsePid(*text);
    if (!pid) continue;  // left in place; the next start removes it
    if (isLiveCore(pidPath, *pid)) return RunningCore{pidPath, static_cast<pid_t>(*pid)};
    (void)removeFile(pidPath);
    forgetPidFile(pidPath);
  }
  return std::nullopt;
}

// The liveness probe: the PID is positive, signal 0 reaches it, it is not a
// zombie, and it is the process this server launched for that PID file,
// known either as our own unreaped child or by the identity record.
bool MihomoService::isLiveCore(const std::string& pidPath, long pid) {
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
  auto boot = readBootId();
  return recorded && boot && recorded->bootId == *boot && recorded->startTime == stat->startTime;
}

// pidMu_ is held. SIGKILL for a confirmed core; an errno value, 0 on success.
int MihomoService::signalCore(pid_t pid) {
  switch (launched_.Probe(pid)) {
    case LaunchedCores::State::kRunning: return launched_.Kill(pid) ? 0 : ESRCH;
    case LaunchedCores::State::kExited: return ESRCH;
    case LaunchedCores::State::kUnknown: break;
  }
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

// Waits, bounded, until a killed core is gone, so that its ports and TUN
// device are free before a new core starts.
void MihomoService::waitGone(pid_t pid) {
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
void MihomoService::forgetPidFile(const std::string& pidPath) {
  (void)removeFile(identityPath(pidPath));
  if (launchedPidPath_ == pidPath) launchedPidPath_.clear();
}

// pidMu_ is held. The PID file of the current working directory, then the one
// of the last core launched here when the working directory changed since.
std::vector<std::string> MihomoService::pidFileCandidates(const config::Config& config) {
  std::vector<std::string> paths{pidFilePath(config.Mihomo.WorkingDir)};
  if (!launchedPidPath_.empty() && launchedPidPath_ != paths.front()) paths.push_back(launchedPidPath_);
  return paths;
}

}  // namespace qm::core
