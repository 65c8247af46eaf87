#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

namespace qm::core {

// What a launch takes other than the server's own.
struct SpawnOptions {
  // "NAME=value" entries; nullopt: the server's environment.
  std::optional<std::vector<std::string>> environment;
  // A cgroup.procs open for writing: the child writes itself into that
  // cgroup before it executes the program, so the program never runs
  // outside it. -1: the child stays in the server's cgroup.
  int cgroupProcs = -1;
};

// Launches program with args (argv[0] is program). A program without a slash
// is looked up in PATH. Standard input is the null device; standard output
// and error go to outFd, or to the null device when outFd is -1. The child
// gets the server's environment (or options.environment), default signal
// dispositions, an empty signal mask and no descriptor of ours besides the
// three standard ones. It leads a process group of its own, so whatever it
// starts can be killed with it.
[[nodiscard]] Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                                         int outFd, const SpawnOptions& options = {});

// Marks every open descriptor numbered from `from` up close-on-exec, with
// close_range where the kernel has it, else by listing /proc/self/fd.
void markCloseOnExecFrom(int from);
void markCloseOnExecByListing(int from);

// "exit status 1", "signal: Killed": a wait status as people read it.
std::string describeExitStatus(int status);

// What a program run to its end wrote to standard output and error together
// (the first kRunOutputLimit bytes), and how it ended (a wait status).
struct FinishedRun {
  int status = 0;
  std::string output;

  bool Succeeded() const;
  // "exit status 1", "signal: Killed".
  std::string Describe() const;
};

// The most output of a finished run that is kept.
inline constexpr size_t kRunOutputLimit = 256 * 1024;

// Runs program with args to its end, in a process group of its own that is
// killed whole when the child ends or when limit passes, so nothing it
// started outlives it. Fails when it cannot be started, or with kTimeout
// ("timed out after 5s") when it was still running at the limit.
[[nodiscard]] Result<FinishedRun> runToEnd(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit);

// runToEnd, for the output of a program that must succeed: a non-zero exit
// fails as "exit status N", with the end of the output (when there was any)
// as the error's cause.
[[nodiscard]] Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit);

// The core processes this server launched. Each one is collected as soon as
// it exits (a pidfd woken thread per child), so an exited core is never taken
// for a live one, and a collected PID is never signalled. What is left of its
// process group (a wrapper's children) is killed before it is collected.
// Safe from any thread; the destructor stops the collectors but does not kill
// the children.
class LaunchedCores {
 public:
  enum class State { kUnknown, kRunning, kExited };
  // Told of every child that exited without being killed here, with its wait
  // status, on the collector's thread; it must not call back into this object.
  using ExitHandler = std::function<void(pid_t pid, int status)>;

  LaunchedCores();
  ~LaunchedCores();
  LaunchedCores(const LaunchedCores&) = delete;
  LaunchedCores& operator=(const LaunchedCores&) = delete;

  void Add(pid_t pid);
  // kUnknown when pid was not launched here (or was forgotten after a later
  // launch); collects the child when it has exited.
  State Probe(pid_t pid);
  // Sends SIGKILL while the child is known to be unreaped, so the PID cannot
  // belong to another process. False when it had already exited.
  bool Kill(pid_t pid);
  // Waits until the child has exited and been collected, up to limit.
  bool WaitExit(pid_t pid, std::chrono::milliseconds limit);
  // The wait status of a collected child.
  std::optional<int> ExitStatus(pid_t pid);
  // Replaces the exit handler; once it returns, the old one is no longer running.
  void SetExitHandler(ExitHandler handler);

 private:
  struct Child {
    UniqueFd pidfd;  // invalid when the kernel has no pidfd_open
    bool exited = false;
    bool killed = false;
    int status = -1;  // the wait status once collected
    std::thread collector;
  };

  void collect(pid_t pid, int pidfd);
  bool tryCollectLocked(pid_t pid, Child& child);
  void notifyExit(pid_t pid, int status);

  std::mutex mu_;
  std::condition_variable exited_;
  std::map<pid_t, Child> children_;  // guarded by mu_
  UniqueFd stopFd_;                  // eventfd that ends the collectors
  std::mutex handlerMu_;             // held while the handler runs
  ExitHandler onExit_;               // guarded by handlerMu_
};

}  // namespace qm::core
