#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "common/error.h"
#include "core/config_guard.h"
#include "core/core_tracker.h"
#include "routing/routing_control.h"

namespace qm::core {

// The words GetStatus answers with.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";

// The readiness wait's elapsed time as the log shows it: 0s, 500ms, 1s, 1.5s.
std::string formatElapsed(std::chrono::milliseconds elapsed);

// Runs the Mihomo core as a child process: launches it after making its YAML
// agree with the routing modes, waits until it is usable, has the routing
// installed and removed, and records in the configuration whether it should
// run. The PID file in the core's working directory names the core; every
// operation re-reads it and the settings.
//
// Start, Restart and RestoreState have the core test the configuration first
// (ConfigGuard), and go back to the last configuration the core became ready
// with when the new one does not come up.
//
// Thread use: any thread. Start, Stop, Restart and RestoreState run one at a
// time (opMu_); GetStatus never waits for them, it only asks the tracker,
// which knows which process is the core.
class MihomoService {
 public:
  MihomoService(config::ConfigStore& appConfig, routing::RoutingControl& nftablesService,
                std::chrono::milliseconds configTestLimit = kConfigTestLimit);

  // kStatusRunning or kStatusStopped; removes a PID file that names no live core.
  std::string GetStatus();
  // A configuration the core's test refuses fails with ErrorCode::kRejected
  // and changes nothing. When the core does not come up with the active
  // configuration but does with the last good one, the core runs and the
  // result is an error that says so (kFellBackText).
  [[nodiscard]] Result<> Start();
  // With saveState true also records that the core should not run. Fails
  // with ErrorCode::kNotRunning when no core runs.
  [[nodiscard]] Result<> Stop(bool saveState);
  // As Start; a refused configuration leaves the running core alone.
  [[nodiscard]] Result<> Restart();
  // At server start: starts the core when it should run and does not, with
  // the last good configuration when the active one is refused or fails.
  [[nodiscard]] Result<> RestoreState();
  // The core's test of a configuration file before it is applied; fails with
  // ErrorCode::kRejected when the core refuses it.
  [[nodiscard]] Result<> TestConfig(const std::string& file);
  // Why the running core was started with the last good configuration, or
  // nothing when it runs with the active one.
  std::optional<std::string> FallbackReason();

 private:
  enum class Attempt { kReady, kDied, kNotYet };

  [[nodiscard]] Result<> start(const config::Config& config);
  [[nodiscard]] Result<> startGuarded(const config::Config& config);
  [[nodiscard]] Result<> fallBack(const config::Config& config, Error reason);
  void noteFallback(std::optional<std::string> reason);
  [[nodiscard]] Result<> stop(bool saveState);
  std::string status(const config::Config& config);

  [[nodiscard]] Result<> waitForMihomoReady(const config::Config& config, const std::string& pidPath);
  Attempt readyAttempt(const std::string& pidPath, bool tun, const std::string& device,
                       std::chrono::milliseconds elapsed);
  [[nodiscard]] Result<> adjustMihomoConfig(const config::Config& config);
  [[nodiscard]] Result<CoreTracker::Launched> launch(const config::Config& config);
  void saveAutoStart(bool value);

  config::ConfigStore& appConfig_;
  routing::RoutingControl& nftablesService_;
  CoreTracker tracker_;
  ConfigGuard guard_;
  std::mutex opMu_;
  std::mutex fallbackMu_;
  std::optional<std::string> fallbackReason_;  // guarded by fallbackMu_
};

}  // namespace qm::core
