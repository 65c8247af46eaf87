#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/core_process.h"
#include "core/pid_file.h"

namespace qm::core {

// The text of the kNotRunning error: no core runs.
inline constexpr std::string_view kNotRunningText = "mihomo is not running";

// Knows which process is the core: the PID file in the working directory,
// the identity record beside it, and the children launched here. A PID is
// taken for the core only when it is our unreaped child or its identity
// record matches, so a reused PID is never signalled. The supervisor asks it
// and tells it; it never launches anything itself.
//
// Thread use: any thread. pidMu_ guards reading, writing and removing PID
// files and identity records, so no probe sees one without the other.
// Holders let go within microseconds, except a kill, which holds it while
// the core dies; killing_ tells TryFindRunning not to wait for that.
class CoreTracker {
 public:
  // A PID file that names a live core this server launched.
  struct Running {
    std::string pidPath;
    pid_t pid;
  };
  // A launched child and who it is, taken before anything could collect it.
  struct Launched {
    pid_t pid;
    Result<ProcessIdentity> identity;
  };
  // What the PID file of a launch in progress says.
  enum class LaunchState { kLive, kDied, kUnreadable };

  // The live core named by the PID file of workingDir (or of the last launch
  // here); removes the files that name no live core.
  std::optional<Running> FindRunning(const std::string& workingDir);
  // The same without waiting more than a moment: false, and found
  // untouched, while a kill holds the PID files (it waits up to 2 s for the
  // core to die). Within 20 ms of its last look, and while nothing here
  // changed the records or saw a core exit, it answers from that look.
  bool TryFindRunning(const std::string& workingDir, std::optional<Running>& found);
  // Kills a core left running by an earlier start and removes its files.
  [[nodiscard]] Result<> KillExisting(const std::string& workingDir);
  // Kills the running core and removes its files; fails with kNotRunning
  // when there is none.
  [[nodiscard]] Result<> KillRunning(const std::string& workingDir);

  // Takes a child just spawned into care; call before anything else waits on it.
  Launched Adopt(pid_t pid);
  // Writes the PID file and the identity record of a launch.
  [[nodiscard]] Result<> Record(const std::string& pidPath, const Launched& launched);
  // Kills a child that was adopted but never recorded, and waits for it.
  void Discard(pid_t pid);
  // Undoes a recorded launch whose core never became usable.
  void Abandon(const std::string& pidPath, pid_t pid);
  LaunchState Probe(const std::string& pidPath);
  // True once the launched child has exited, waiting up to limit for it.
  bool WaitExit(pid_t pid, std::chrono::milliseconds limit);
  // The wait status of a launched child that has exited.
  std::optional<int> ExitStatus(pid_t pid);
  // Who is told of launched children that exit without being killed here.
  void SetExitHandler(LaunchedCores::ExitHandler handler);

  // The routing modes a recorded core was started with, kept beside its PID
  // file so that a later server knows whether the routing in the kernel
  // still fits the core it finds running.
  void RecordRouting(const std::string& pidPath, const std::string& modes);
  std::string RecordedRouting(const std::string& pidPath);

 private:
  std::optional<Running> findRunning(const std::string& workingDir);
  [[nodiscard]] Result<> killAt(const std::string& pidPath, bool current);
  bool isLiveCore(const std::string& pidPath, long pid);
  int signalCore(pid_t pid);
  void waitGone(pid_t pid);
  void forgetPidFile(const std::string& pidPath);
  std::vector<std::string> pidFileCandidates(const std::string& workingDir);

  // Holds pidMu_ for a step that may change the records, and marks them
  // changed for TryFindRunning before letting go.
  class Changing {
   public:
    explicit Changing(CoreTracker& tracker) : tracker_(tracker), lock_(tracker.pidMu_) {}
    ~Changing() { ++tracker_.generation_; }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

   private:
    CoreTracker& tracker_;
    std::lock_guard<std::timed_mutex> lock_;
  };

  const uint64_t id_ = nextId();
  static uint64_t nextId();
  LaunchedCores launched_;
  std::timed_mutex pidMu_;
  std::atomic<uint64_t> generation_{0};  // bumped by every change of the records and every exit
  std::atomic<int> killing_{0};  // kills in progress, holding or about to hold pidMu_
  // The PID file of the last core launched here, remembered so that a core
  // keeps being found after mihomo.working_dir changed while it ran.
  std::string launchedPidPath_;  // guarded by pidMu_
};

}  // namespace qm::core
