#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "common/error.h"
#include "core/core_process.h"
#include "core/pid_file.h"
#include "routing/routing_control.h"

namespace qm::core {

// The readiness wait's elapsed time as the log shows it: 0s, 500ms, 1s, 1.5s.
std::string formatElapsed(std::chrono::milliseconds elapsed);

// Runs the Mihomo core as a child process: launches it after making its YAML
// agree with the routing modes, waits until it is usable, has the routing
// installed and removed, and records in the configuration whether it should
// run. The PID file in the core's working directory names the core; every
// operation re-reads it and the settings.
//
// Thread use: any thread. Start, Stop, Restart and RestoreState run one at a
// time (opMu_); GetStatus never waits for them, it only takes pidMu_, which
// guards reading, writing and removing PID files.
class MihomoService {
 public:
  MihomoService(config::ConfigStore& appConfig, routing::RoutingControl& nftablesService);

  // "running" or "stopped"; removes a PID file that names no live core.
  std::string GetStatus();
  [[nodiscard]] Result<> Start();
  // With saveState true also records that the core should not run.
  [[nodiscard]] Result<> Stop(bool saveState);
  [[nodiscard]] Result<> Restart();
  // At server start: starts the core when it should run and does not.
  [[nodiscard]] Result<> RestoreState();

 private:
  // A PID file that names a live core this server launched.
  struct RunningCore {
    std::string pidPath;
    pid_t pid;
  };

  enum class Attempt { kReady, kDied, kNotYet };

  [[nodiscard]] Result<> start();
  [[nodiscard]] Result<> stop(bool saveState);
  std::string status(const config::Config& config);

  [[nodiscard]] Result<> killExistingMihomo(const config::Config& config);
  [[nodiscard]] Result<> killAt(const std::string& pidPath, bool current);
  [[nodiscard]] Result<> waitForMihomoReady(const config::Config& config, const std::string& pidPath);
  Attempt readyAttempt(const std::string& pidPath, bool tun, const std::string& device,
                       std::chrono::milliseconds elapsed);
  [[nodiscard]] Result<> adjustMihomoConfig(const config::Config& config);
  // A launched child and who it is, taken before anything could collect it.
  struct Launched {
    pid_t pid;
    Result<ProcessIdentity> identity;
  };

  [[nodiscard]] Result<Launched> launch(const config::Config& config);
  [[nodiscard]] Result<> recordLaunch(const std::string& pidPath, const Launched& launched);
  void abandonLaunch(const std::string& pidPath, pid_t pid);
  void saveAutoStart(bool value);

  std::optional<RunningCore> findRunningCore(const config::Config& config);
  bool isLiveCore(const std::string& pidPath, long pid);
  int signalCore(pid_t pid);
  void waitGone(pid_t pid);
  void forgetPidFile(const std::string& pidPath);
  std::vector<std::string> pidFileCandidates(const config::Config& config);

  config::ConfigStore& appConfig_;
  routing::RoutingControl& nftablesService_;
  LaunchedCores launched_;
  std::mutex opMu_;
  std::mutex pidMu_;
  // The PID file of the last core launched here, remembered so that a core
  // keeps being found after mihomo.working_dir changed while it ran.
  std::string launchedPidPath_;  // guarded by pidMu_
};

}  // namespace qm::core
