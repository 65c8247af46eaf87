#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "common/error.h"
#include "core/config_guard.h"
#include "core/core_tracker.h"
#include "core/memory_guard.h"
#include "routing/routing_control.h"

namespace qm::core {

// The words GetStatus answers with.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";

// last_exit of a core the kernel killed in its cgroup for lack of memory.
std::string oomKillText(int64_t limitMiB);

// The words GetState answers with.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateRestarting = "restarting";
inline constexpr std::string_view kStateFailed = "failed";

// The readiness wait's elapsed time as the log shows it: 0s, 500ms, 1s, 1.5s.
std::string formatElapsed(std::chrono::milliseconds elapsed);

// How long the supervisor waits for a core, and how it brings back one that
// died. The defaults are the product's; tests shorten them.
struct SupervisorPolicy {
  // A launched core must answer on its controller (and show its TUN device) within this.
  std::chrono::milliseconds readyTimeout{10000};
  // A core whose configuration names no controller must stay alive this long.
  std::chrono::milliseconds settleTime{1000};
  // The pause before the first restart after a crash; it doubles with each
  // crash in a row, up to maxBackoff.
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{60000};
  // This many crashes within crashWindow and the core stays down.
  size_t crashBudget = 5;
  std::chrono::milliseconds crashWindow{std::chrono::minutes(10)};
  // The core's own test of a configuration must end within this.
  std::chrono::milliseconds configTestLimit = kConfigTestLimit;
};

// What the status endpoint shows beside "running".
struct CoreState {
  std::string state;     // kStateRunning, kStateStopped, kStateRestarting or kStateFailed
  std::string lastExit;  // how the core last ended by itself, or why it stays down; may be empty
  // While the running core has the last good configuration: why.
  std::optional<std::string> fallback;
  // Whether our routing is in the kernel: "off", "installed", or "lost" when
  // something else kept removing it and it was left so.
  std::string routing;
  // While the core runs: what it holds in memory (its cgroup's charge, or
  // its resident set), in bytes.
  std::optional<uint64_t> memoryBytes;
  // While the core runs with a memory limit but outside a cgroup: why.
  std::optional<std::string> memoryCgroupError;

  bool operator==(const CoreState&) const = default;
};

// Runs the Mihomo core as a child process: launches it after making its YAML
// agree with the routing modes, waits until it answers, has the routing
// installed and removed, and records in the configuration whether it should
// run. The PID file in the core's working directory names the core; every
// operation re-reads it and the settings.
//
// Start, Restart, RestoreState and the watchdog's restarts have the core test
// the configuration first (ConfigGuard), and go back to the last
// configuration the core became ready with when the new one does not come up.
//
// A core that dies without being asked to loses its routing at once (unless
// mihomo.routing.fail_open is false) and is started again after a pause that
// grows with each crash, until too many crashes in a row make it stay down.
// A watchdog thread of the service does both. A kill by the kernel for lack
// of memory (mihomo.memory_limit, MemoryGuard) is such a crash.
//
// Thread use: any thread. Start, Stop, Restart, RestoreState and the
// watchdog's restarts run one at a time (opMu_); GetStatus and GetState never
// wait for them.
class MihomoService {
 public:
  // cgroupParent: where the core's memory cgroup is made; empty means the
  // server's own cgroup.
  MihomoService(config::ConfigStore& appConfig, routing::RoutingControl& nftablesService,
                SupervisorPolicy policy = {}, std::string cgroupParent = {});
  ~MihomoService();
  MihomoService(const MihomoService&) = delete;
  MihomoService& operator=(const MihomoService&) = delete;

  // kStatusRunning or kStatusStopped; removes a PID file that names no live core.
  std::string GetStatus();
  // The same without waiting, cheap enough for an I/O thread (a PID file and
  // /proc); nullopt while a start or stop holds the core's records.
  std::optional<std::string_view> TryGetStatus();
  // The process ID of the running core, for readers of its /proc entry.
  std::optional<pid_t> CorePid();
  // A configuration the core's test refuses fails with ErrorCode::kRejected
  // and changes nothing. When the core does not come up with the active
  // configuration but does with the last good one, the core runs and the
  // result is an error that says so (kFellBackText).
  [[nodiscard]] Result<> Start();
  // With saveState true also records that the core should not run. Fails
  // with ErrorCode::kNotRunning when no core runs.
  [[nodiscard]] Result<> Stop(bool saveState);
  // Whether the caller has had the core test the active configuration
  // already (it does, just before a write of it).
  enum class ConfigTest { kRun, kDone };
  // As Start; a refused configuration leaves the running core alone.
  [[nodiscard]] Result<> Restart(ConfigTest test = ConfigTest::kRun);
  // At server start: removes whatever routing an earlier run left behind
  // (unless it belongs to a running core that keeps running with the same
  // modes), then starts the core when it should run and does not, with the
  // last good configuration when the active one is refused or fails.
  [[nodiscard]] Result<> RestoreState();
  // After a settings save, without restarting the core: when it runs with
  // routing and that routing was lost to another's changes, installs it
  // again; else gives the routing the bypass lists of the settings, which
  // updates installed routing in one batch.
  [[nodiscard]] Result<> RefreshRouting();
  CoreState GetState();
  // The same without waiting, for an I/O thread; nullopt while a start or
  // stop holds the core's records.
  std::optional<CoreState> TryGetState();
  // At shutdown: no more restarts, and exits are no longer acted on.
  void StopSupervising();
  // Removes the routing of every mode; for shutdown when no core runs.
  [[nodiscard]] Result<> RemoveRouting();
  // The core's test of a configuration file before it is applied; fails with
  // ErrorCode::kRejected when the core refuses it.
  [[nodiscard]] Result<> TestConfig(const std::string& file);
  // Why the core was last started with the last good configuration, or
  // nothing when it was started with the active one.
  std::optional<std::string> FallbackReason();

 private:
  enum class Supervision { kStopped, kRunning, kRestarting, kFailed };
  // Whether a start came from a user (or the server's start-up) or from the
  // watchdog bringing a crashed core back.
  enum class Origin { kUser, kWatchdog };

  [[nodiscard]] Result<> start(const config::Config& config, Origin origin, std::optional<std::string> fallback);
  [[nodiscard]] Result<> startGuarded(const config::Config& config, Origin origin);
  [[nodiscard]] Result<> startUnattended(const config::Config& config, Origin origin);
  [[nodiscard]] Result<> fallBack(const config::Config& config, Origin origin, Error reason);
  void noteFallback(std::optional<std::string> reason);
  [[nodiscard]] Result<> stop(bool saveState);
  std::string status(const config::Config& config);
  CoreState describeState(std::optional<pid_t> running);

  // How the core launched as pid is kept within its memory limit.
  struct CoreMemory {
    pid_t pid = 0;
    int64_t limitMiB = 0;
    std::string cgroup;  // empty: none
    uint64_t oomKillsBefore = 0;
    std::string cgroupError;
  };
  std::optional<CoreMemory> coreMemory(pid_t pid);
  std::optional<uint64_t> memoryBytes(pid_t pid);
  std::string describeCoreExit(pid_t pid, int status);

  [[nodiscard]] Result<> waitForMihomoReady(const config::Config& config, pid_t pid);
  [[nodiscard]] Error exitedDuringStartup(const config::Config& config, pid_t pid);
  [[nodiscard]] Result<> adjustMihomoConfig(const config::Config& config);
  [[nodiscard]] Result<CoreTracker::Launched> launch(const config::Config& config);
  [[nodiscard]] Result<> setupRouting(const config::Config& config);
  void cleanupRouting();
  void saveAutoStart(bool value);
  bool leftoverRoutingFits(const config::Config& config);

  // Supervision of a core that runs.
  Supervision resetSupervision();
  void supervise(pid_t pid);
  void onExit(pid_t pid, int status);
  void watch();
  void handleExit(pid_t pid, int status);
  void recordCrash(uint64_t epoch, const std::string& why);
  void restartAfterCrash(uint64_t epoch);

  config::ConfigStore& appConfig_;
  routing::RoutingControl& nftablesService_;
  const SupervisorPolicy policy_;
  CoreTracker tracker_;
  ConfigGuard guard_;
  MemoryGuard memoryGuard_;
  std::mutex opMu_;
  std::mutex fallbackMu_;
  std::optional<std::string> fallbackReason_;  // guarded by fallbackMu_
  // Routing set-ups and clean-ups, from requests and from the watchdog, one at a time.
  std::mutex routingMu_;

  std::mutex stateMu_;
  std::condition_variable stateChanged_;
  Supervision supervision_ = Supervision::kStopped;       // guarded by stateMu_
  pid_t supervised_ = 0;                                   // guarded by stateMu_; the core that runs
  std::string lastExit_;                                   // guarded by stateMu_
  std::optional<CoreMemory> coreMemory_;                   // guarded by stateMu_; of the last launch
  std::deque<std::chrono::steady_clock::time_point> crashes_;  // guarded by stateMu_
  std::optional<std::chrono::steady_clock::time_point> restartAt_;  // guarded by stateMu_
  std::deque<std::pair<pid_t, int>> exits_;                // guarded by stateMu_; for the watchdog
  bool closing_ = false;                                   // guarded by stateMu_
  // Bumped by every user operation, so a crash seen before it (and the
  // restart it scheduled) is not acted on after it.
  std::atomic<uint64_t> epoch_{0};
  std::thread watchdog_;
};

}  // namespace qm::core
