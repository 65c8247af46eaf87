#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "common/error.h"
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
// Thread use: any thread. Start, Stop, Restart and RestoreState run one at a
// time (opMu_); GetStatus never waits for them, it only asks the tracker,
// which knows which process is the core.
class MihomoService {
 public:
  MihomoService(config::ConfigStore& appConfig, routing::RoutingControl& nftablesService);

  // kStatusRunning or kStatusStopped; removes a PID file that names no live core.
  std::string GetStatus();
  // The same without waiting, cheap enough for an I/O thread (a PID file and
  // /proc); nullopt while a start or stop holds the core's records.
  std::optional<std::string_view> TryGetStatus();
  [[nodiscard]] Result<> Start();
  // With saveState true also records that the core should not run. Fails
  // with ErrorCode::kNotRunning when no core runs.
  [[nodiscard]] Result<> Stop(bool saveState);
  [[nodiscard]] Result<> Restart();
  // At server start: starts the core when it should run and does not.
  [[nodiscard]] Result<> RestoreState();

 private:
  enum class Attempt { kReady, kDied, kNotYet };

  [[nodiscard]] Result<> start();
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
  std::mutex opMu_;
};

}  // namespace qm::core
