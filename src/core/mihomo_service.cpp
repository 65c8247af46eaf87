#include "core/mihomo_service.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/fs.h"
#include "common/log.h"
#include "core/core_yaml.h"
#include "core/pid_file.h"
#include "routing/constants.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// The core is given 20 looks, 500 ms apart, to come up (and create its TUN
// device); it creates the device within 10 s of the launch.
constexpr auto kReadyTimeout = 10000ms;
constexpr auto kReadyInterval = 500ms;
constexpr mode_t kLogFileMode = 0644;
constexpr mode_t kCoreConfigMode = 0644;

bool shouldSetupRouting(const config::Config& c) {
  return !(c.Mihomo.Routing.TCP == routing::kModeDisable && c.Mihomo.Routing.UDP == routing::kModeDisable);
}

bool tunWanted(const config::Config& c) {
  return c.Mihomo.Routing.TCP == routing::kModeTun || c.Mihomo.Routing.UDP == routing::kModeTun;
}

std::string tunDeviceName(const config::Config& c) {
  return c.Mihomo.Routing.TunDevice.empty() ? std::string(kDefaultTunDevice) : c.Mihomo.Routing.TunDevice;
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

MihomoService::MihomoService(config::ConfigStore& appConfig, routing::RoutingControl& nftablesService,
                             std::chrono::milliseconds configTestLimit)
    : appConfig_(appConfig), nftablesService_(nftablesService), guard_(configTestLimit) {}

std::string MihomoService::GetStatus() { return status(appConfig_.Get()); }

Result<> MihomoService::Start() {
  std::lock_guard lock(opMu_);
  const config::Config config = appConfig_.Get();
  if (auto tested = guard_.Test(config, config.Mihomo.ConfigPath); !tested) return tested;
  return startGuarded(config);
}

Result<> MihomoService::Stop(bool saveState) {
  std::lock_guard lock(opMu_);
  auto stopped = stop(saveState);
  if (stopped) noteFallback(std::nullopt);
  return stopped;
}

Result<> MihomoService::Restart() {
  std::lock_guard lock(opMu_);
  logger::Info("Restarting mihomo service");
  const config::Config config = appConfig_.Get();
  // Tested before the stop, so a refused file leaves the running core alone.
  if (auto tested = guard_.Test(config, config.Mihomo.ConfigPath); !tested) return tested;
  if (auto stopped = stop(false); !stopped && !stopped.error().Is(ErrorCode::kNotRunning)) {
    logger::Error("Failed to stop mihomo: {}", stopped.error().Text());
    return Wrap("failed to stop mihomo", std::move(stopped.error()));
  }
  return startGuarded(config);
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

Result<> MihomoService::startGuarded(const config::Config& config) {
  auto started = start(config);
  if (!started) return fallBack(config, std::move(started.error()));
  guard_.RememberGood(config);
  noteFallback(std::nullopt);
  return {};
}

// The active configuration did not come up (or was refused at server start):
// a router is better off with the configuration that last worked than with
// no core at all. Fails with reason when there is none, or it fails too.
Result<> MihomoService::fallBack(const config::Config& config, Error reason) {
  auto copy = guard_.Fallback(config);
  if (!copy) return std::unexpected(std::move(reason));
  config::Config good = config;
  good.Mihomo.ConfigPath = *copy;
  if (auto started = start(good); !started) {
    logger::Error("Failed to start with the last working configuration: {}", started.error().Text());
    return std::unexpected(std::move(reason));
  }
  logger::Warn("Started with the last working configuration: {}", reason.Text());
  noteFallback(reason.Text());
  return Wrap(std::string(kFellBackText), std::move(reason));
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
  if (status(config) == kStatusStopped) {
    logger::Info("Mihomo is stopped, starting automatically");
    // Nobody is there to fix a refused file: the last good one is better than none.
    if (auto tested = guard_.Test(config, config.Mihomo.ConfigPath); !tested)
      return fallBack(config, std::move(tested.error()));
    return startGuarded(config);
  }
  logger::Info("Mihomo is already running");
  return {};
}

std::string MihomoService::status(const config::Config& config) {
  return std::string(tracker_.FindRunning(config.Mihomo.WorkingDir) ? kStatusRunning : kStatusStopped);
}

Result<> MihomoService::start(const config::Config& config) {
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

  if (routing) {
    logger::Debug("Waiting for mihomo to be ready");
    if (auto ready = waitForMihomoReady(config, pidPath); !ready) {
      tracker_.Abandon(pidPath, pid);
      logger::Error("Mihomo not ready: {}", ready.error().Text());
      return Wrap("mihomo not ready", std::move(ready.error()));
    }
    logger::Debug("Setting up routing");
    const auto& r = config.Mihomo.Routing;
    if (auto set = nftablesService_.SetupRouting(r.TCP, r.UDP, r.TunDevice); !set) {
      tracker_.Abandon(pidPath, pid);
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
  if (auto killed = tracker_.KillRunning(config.Mihomo.WorkingDir); !killed) return killed;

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
  auto pid = spawnProcess(m.CorePath, {"-d", m.WorkingDir, "-f", m.ConfigPath}, out.valid() ? out.get() : -1);
  if (!pid) {
    logger::Error("Failed to start mihomo: {}", pid.error().Text());
    return Wrap("failed to start mihomo", std::move(pid.error()));
  }
  return tracker_.Adopt(*pid);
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
    return Fail(ErrorCode::kTimeout, "timeout waiting for TUN interface");
  }
  logger::Error("Timeout waiting for mihomo to be ready");
  return Fail(ErrorCode::kTimeout, "timeout waiting for mihomo to be ready");
}

MihomoService::Attempt MihomoService::readyAttempt(const std::string& pidPath, bool tun,
                                                   const std::string& device,
                                                   std::chrono::milliseconds elapsed) {
  switch (tracker_.Probe(pidPath)) {
    case CoreTracker::LaunchState::kUnreadable: return Attempt::kNotYet;
    case CoreTracker::LaunchState::kDied:
      logger::Error("Mihomo process died unexpectedly");
      return Attempt::kDied;
    case CoreTracker::LaunchState::kLive: break;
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

}  // namespace qm::core
