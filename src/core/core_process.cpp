#include "core/core_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/log.h"
#include "common/strings.h"

extern char** environ;

namespace qm::core {
namespace {

constexpr char kNullDevice[] = "/dev/null";
// waitid's id type for a pidfd (Linux 5.4); older C libraries do not name it.
constexpr idtype_t kIdTypePidfd = static_cast<idtype_t>(3);
// How often WaitExit looks again when the child has no pidfd.
constexpr auto kExitPollInterval = std::chrono::milliseconds(20);
// A failed child's last words kept in its error: enough for a message or two.
constexpr size_t kOutputTailBytes = 512;
// close_range's flag (Linux 5.11), which older headers do not name.
constexpr unsigned kCloseRangeCloexec = 1u << 2;
// Without /proc, the most descriptor numbers looked at.
constexpr long kDescriptorScanLimit = 65536;

// Owns the spawn attributes and file actions, which need their destroy calls.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The end of what a failed child wrote, which usually says why it failed,
// kept as the cause of the status so callers can show either.
std::unexpected<Error> failureWithTail(std::string status, std::string_view output) {
  output = TrimSpace(output);
  if (output.empty()) return Fail(std::move(status));
  if (output.size() > kOutputTailBytes) output = output.substr(output.size() - kOutputTailBytes);
  return Wrap(std::move(status), Error{"output: " + std::string(output), {}});
}

// "5s", "1500ms".
std::string describeDuration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

std::string describeExitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

void markCloseOnExecByListing(int from) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    // No /proc: every possible descriptor number, up to the limit.
    const long limit = std::min(::sysconf(_SC_OPEN_MAX), kDescriptorScanLimit);
    for (int fd = from; fd < limit; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec != std::errc() || *end != '\0' || fd < from || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void markCloseOnExecFrom(int from) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, kCloseRangeCloexec) == 0) return;
#endif
  // Kernels before 5.11 know no close_range.
  markCloseOnExecByListing(from);
}

namespace {

// The steps of a child that can fail before its program runs.
enum class ChildStep : int { kJoinCgroup = 1, kSetUp, kExec };

// Why a child did not become its program, sent up a pipe that exec closes.
struct ChildFailure {
  ChildStep step;
  int err;
};

[[noreturn]] void childFails(int reportFd, ChildStep step) {
  const ChildFailure failure{step, errno};
  (void)!::write(reportFd, &failure, sizeof failure);
  ::_exit(127);
}

// The child between fork and exec: only async-signal-safe calls, as another
// thread of the server may have held any lock at the fork.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, char* const* envp, int outFd, int procsFd,
                                int reportFd) {
  // "0" names the writing process: the core is in its cgroup before it runs.
  if (::write(procsFd, "0", 1) != 1) childFails(reportFd, ChildStep::kJoinCgroup);
  const int in = ::open(kNullDevice, O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) childFails(reportFd, ChildStep::kSetUp);
  const int out = outFd >= 0 ? outFd : ::open(kNullDevice, O_WRONLY | O_CLOEXEC);
  if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)
    childFails(reportFd, ChildStep::kSetUp);
  // Defaults before the mask is lifted, so no handler of the server runs here.
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) childFails(reportFd, ChildStep::kSetUp);
#ifdef SYS_close_range
  // A descriptor opened by another thread after the parent marked them.
  ::syscall(SYS_close_range, static_cast<unsigned>(STDERR_FILENO + 1), ~0u, kCloseRangeCloexec);
#endif
  ::execve(path, argv, envp);
  childFails(reportFd, ChildStep::kExec);
}

// The program's path as posix_spawnp finds it, looked up before the fork.
Result<std::string> findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(ErrnoError("exec " + program, ENOENT));
}

// posix_spawn cannot put a child into a cgroup (glibc has no such attribute
// before 2.39), so this forks, has the child write itself into the cgroup,
// and learns through a close-on-exec pipe whether the exec happened.
Result<pid_t> forkIntoCgroup(const std::string& program, char* const* argv, char* const* envp, int outFd,
                             int procsFd) {
  auto path = findProgram(program);
  if (!path) return std::unexpected(std::move(path.error()));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ErrnoError("fork", errno));
  if (pid == 0) becomeProgram(path->c_str(), argv, envp, outFd, procsFd, writeEnd.get());
  writeEnd.reset();
  ChildFailure failure{};
  ssize_t n = 0;
  do {
    n = ::read(readEnd.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  switch (failure.step) {
    case ChildStep::kJoinCgroup:
      return std::unexpected(ErrnoError("join the core's cgroup", failure.err));
    case ChildStep::kSetUp:
      return std::unexpected(ErrnoError("set up " + program, failure.err));
    case ChildStep::kExec:
      break;
  }
  return std::unexpected(ErrnoError("exec " + program, failure.err));
}

}  // namespace

Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& args, int outFd,
                           const SpawnOptions& options) {
  if (program.empty()) return Fail("exec: no command");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  char** envp = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    envp = env.data();
  }
  // Libraries we do not control may open descriptors without O_CLOEXEC; a
  // listening socket inherited by the core would outlive the server. Not
  // every C library can close them in the child (musl has no closefrom
  // action), so ours are marked close-on-exec here first.
  markCloseOnExecFrom(STDERR_FILENO + 1);
  if (options.cgroupProcs >= 0) return forkIntoCgroup(program, argv.data(), envp, outFd, options.cgroupProcs);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  if (outFd < 0) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outFd, STDERR_FILENO);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // A group of its own: a wrapper script's children are stopped with it.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  if (err != 0) return std::unexpected(ErrnoError("exec " + program, err));
  return pid;
}

namespace {

// Reads the pipe until every writer closed it or the deadline passed; keeps
// the first kRunOutputLimit bytes and drains the rest. True when it closed.
bool readUntilClosed(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0) continue;  // the deadline is checked above
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    const size_t room = kRunOutputLimit - std::min(kRunOutputLimit, output.size());
    output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

// Waits, without collecting it, until the child has exited or the deadline
// passed. True when it exited.
bool waitExitedUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

}  // namespace

bool FinishedRun::Succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string FinishedRun::Describe() const { return describeExitStatus(status); }

Result<FinishedRun> runToEnd(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  auto pid = spawnProcess(program, args, writeEnd.get());
  writeEnd.reset();
  if (!pid) return std::unexpected(pid.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  FinishedRun run;
  // The output ends when the child and whatever it started close the pipe;
  // the child may still be on its way out then.
  const bool closed = readUntilClosed(readEnd.get(), deadline, run.output);
  const bool exited = closed && waitExitedUntil(*pid, deadline);
  // The child is exited but not yet collected, or still running: either way
  // its PID, and so its group, cannot belong to anyone else yet.
  ::kill(-*pid, SIGKILL);
  while (::waitpid(*pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) return Fail(ErrorCode::kTimeout, fmt::format("timed out after {}", describeDuration(limit)));
  return run;
}

Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  auto run = runToEnd(program, args, limit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->Succeeded()) return failureWithTail(run->Describe(), run->output);
  return std::move(run->output);
}

LaunchedCores::LaunchedCores() : stopFd_(::eventfd(0, EFD_CLOEXEC)) {}

LaunchedCores::~LaunchedCores() {
  if (stopFd_.valid()) {
    uint64_t one = 1;
    (void)!::write(stopFd_.get(), &one, sizeof one);
  }
  std::vector<std::thread> collectors;
  {
    std::lock_guard lock(mu_);
    for (auto& [pid, child] : children_)
      if (child.collector.joinable()) collectors.push_back(std::move(child.collector));
  }
  for (auto& t : collectors) t.join();
}

void LaunchedCores::Add(pid_t pid) {
  // Collected children are forgotten here, as their PIDs may be reused. Their
  // collectors are joined outside the lock (they take it to finish), and each
  // pidfd is closed only after its collector stopped polling it.
  std::vector<Child> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->second.exited || it->first == pid) {
        finished.push_back(std::move(it->second));
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
    Child& child = children_[pid];
    child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (child.pidfd.valid() && stopFd_.valid()) {
      try {
        child.collector = std::thread([this, pid, fd = child.pidfd.get()] { collect(pid, fd); });
      } catch (const std::system_error& e) {
        // Without a watcher the child is still collected, by the next Probe.
        logger::Warn("Failed to watch mihomo process (PID: {}): {}", pid, e.what());
      }
    }
  }
  for (auto& child : finished)
    if (child.collector.joinable()) child.collector.join();
}

void LaunchedCores::collect(pid_t pid, int pidfd) {
  pollfd fds[] = {{pidfd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents) break;
  }
  std::optional<int> unasked;
  {
    std::lock_guard lock(mu_);
    auto it = children_.find(pid);
    if (it == children_.end() || !tryCollectLocked(pid, it->second)) return;
    if (!it->second.killed) unasked = it->second.status;
  }
  if (unasked) notifyExit(pid, *unasked);
}

void LaunchedCores::notifyExit(pid_t pid, int status) {
  std::lock_guard lock(handlerMu_);
  if (onExit_) onExit_(pid, status);
}

void LaunchedCores::SetExitHandler(ExitHandler handler) {
  std::lock_guard lock(handlerMu_);
  onExit_ = std::move(handler);
}

std::optional<int> LaunchedCores::ExitStatus(pid_t pid) {
  std::lock_guard lock(mu_);
  auto it = children_.find(pid);
  if (it == children_.end() || !tryCollectLocked(pid, it->second)) return std::nullopt;
  return it->second.status;
}

bool LaunchedCores::tryCollectLocked(pid_t pid, Child& child) {
  if (child.exited) return true;
  auto wait = [&](siginfo_t& info, int flags) {
    return child.pidfd.valid() ? ::waitid(kIdTypePidfd, static_cast<id_t>(child.pidfd.get()), &info, flags)
                               : ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  };
  siginfo_t info{};
  int rc = wait(info, WEXITED | WNOHANG | WNOWAIT);
  if (rc == 0 && info.si_pid == 0) return false;  // still running
  // The unreaped leader keeps its PID, so the group cannot be another's yet.
  ::kill(-pid, SIGKILL);
  info = {};
  rc = wait(info, WEXITED | WNOHANG);
  child.exited = true;
  if (rc == 0) {
    child.status = info.si_code == CLD_EXITED ? (info.si_status << 8) : (info.si_status & 0x7f);
    if (!child.killed) logger::Warn("Mihomo process exited (PID: {}): {}", pid, describeExitStatus(child.status));
  }
  exited_.notify_all();
  return true;
}

LaunchedCores::State LaunchedCores::Probe(pid_t pid) {
  std::lock_guard lock(mu_);
  auto it = children_.find(pid);
  if (it == children_.end()) return State::kUnknown;
  return tryCollectLocked(pid, it->second) ? State::kExited : State::kRunning;
}

bool LaunchedCores::Kill(pid_t pid) {
  std::lock_guard lock(mu_);
  auto it = children_.find(pid);
  if (it == children_.end() || tryCollectLocked(pid, it->second)) return false;
  // Collection happens only under mu_, so the PID still names our child here,
  // and the group it leads, whatever the core started.
  it->second.killed = true;
  ::kill(-pid, SIGKILL);
  return ::kill(pid, SIGKILL) == 0;
}

bool LaunchedCores::WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = children_.find(pid);
    if (it == children_.end() || tryCollectLocked(pid, it->second)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The collector thread notifies; without a pidfd nobody does, so look again soon.
    exited_.wait_for(lock, kExitPollInterval);
  }
}

}  // namespace qm::core
