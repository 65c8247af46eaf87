#pragma once

// Helpers for tests that change the kernel: they run only inside network
// namespaces the test creates, never in the host's own.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fs.h"

namespace qm::routing::test_support {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command in the calling thread's network namespace.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "re");
  if (!pipe) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

inline ino_t NetnsInode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Moves the calling thread into another network namespace (a fresh one, or a
// named one under /run/netns) and back when destroyed. Other threads of the
// test process stay where they are. ok() is false when the move failed; then
// the thread is still in its old namespace and the test must not go on.
class ScopedNetns {
 public:
  // A fresh, unnamed namespace that disappears with the last user.
  ScopedNetns() : original_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    ino_t before = NetnsInode("/proc/thread-self/ns/net");
    if (!original_.valid()) {
      fail("open the current network namespace");
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      fail("unshare(CLONE_NEWNET)");
      return;
    }
    entered_ = true;
    if (NetnsInode("/proc/thread-self/ns/net") == before) {
      fail("namespace did not change");
      return;
    }
    ok_ = true;
  }

  explicit ScopedNetns(const std::string& name)
      : original_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    UniqueFd target(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!original_.valid() || !target.valid()) {
      fail("open network namespace " + name);
      return;
    }
    if (setns(target.get(), CLONE_NEWNET) != 0) {
      fail("enter network namespace " + name);
      return;
    }
    entered_ = true;
    ok_ = true;
  }

  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  ~ScopedNetns() {
    if (entered_ && setns(original_.get(), CLONE_NEWNET) != 0) {
      // Staying in a test namespace is harmless; continuing in the wrong one is not.
      std::perror("leave test network namespace");
      std::abort();
    }
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  void fail(const std::string& what) { error_ = what + ": " + std::strerror(errno); }

  UniqueFd original_;
  bool entered_ = false;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qm::routing::test_support

// Under CI (CI=true, where the tests run as root) a missing capability fails the
// test; on a developer's machine it skips with the reason.
#define QM_REQUIRE(condition, reason)            \
  do {                                           \
    if (!(condition)) {                          \
      if (::qm::routing::test_support::InCi()) { \
        FAIL() << (reason);                      \
      } else {                                   \
        GTEST_SKIP() << (reason);                \
      }                                          \
    }                                            \
  } while (0)
