#pragma once

// Runs test code in a network namespace of its own, so what it creates (a
// core's TUN device) never appears on the host.

#include <sched.h>

#include <functional>
#include <thread>

namespace qm::testing {

// Runs body on a thread of its own in a fresh network namespace; processes
// it starts live there too. False when not permitted.
inline bool inNewNetworkNamespace(const std::function<void()>& body) {
  bool entered = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  t.join();
  return entered;
}

}  // namespace qm::testing
