#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "routing/rtnl/event_socket.h"

namespace qm::routing {

struct WatchLimits {
  // After a removal the watch waits until the kernel has been quiet this
  // long (a firewall reload is many messages), at most maxSettle in all.
  std::chrono::milliseconds settle{50};
  std::chrono::milliseconds maxSettle{300};
  // More restores than this within window and the watch gives up.
  size_t restoreBudget = 5;
  std::chrono::milliseconds window{std::chrono::minutes(1)};
};

// Keeps installed routing in place while something else (a firewall reload,
// `nft flush ruleset`, an interface going down) removes parts of it. A thread
// listens to the kernel's notifications of removals from nftables and from
// the policy routing; after each burst it asks its owner what is missing and,
// when something is, to put it back. It never fights for ever: a restore
// beyond the budget makes it give up (Lost) and log an Error. Our own
// changes are never taken for another's: the owner stops the watch before it
// changes anything, and a restore's own notifications find nothing missing.
//
// Thread use: Start and Stop from one thread at a time (the owner's); Lost
// from any. The hooks run on the watch's thread.
class RoutingWatch {
 public:
  struct Hooks {
    // The pieces missing now, in words; empty when everything is there.
    std::function<Result<std::vector<std::string>>()> missing;
    // Puts back what missing named.
    std::function<Result<>()> restore;
  };

  RoutingWatch(Hooks hooks, std::vector<uint32_t> routeTables, WatchLimits limits = {});
  ~RoutingWatch();
  RoutingWatch(const RoutingWatch&) = delete;
  RoutingWatch& operator=(const RoutingWatch&) = delete;

  // Opens the notification sockets in the calling thread's network namespace
  // and starts listening; the thread lives in that namespace too.
  [[nodiscard]] Result<> Start();
  void Stop();
  bool Lost() const { return lost_; }

 private:
  // The stop event first, then both sockets.
  std::array<pollfd, 3> pollSet() const;
  void run();
  // Waits until the kernel has been quiet for a while; false when stopped.
  bool settle();
  // Drains both sockets; true when a removal we watch was among their messages.
  bool drain();
  void react();

  const Hooks hooks_;
  const std::vector<uint32_t> routeTables_;
  const WatchLimits limits_;
  std::optional<rtnl::EventSocket> nftEvents_;
  std::optional<rtnl::EventSocket> routeEvents_;
  UniqueFd stop_;  // an eventfd: written once to end the thread
  std::thread thread_;
  std::atomic<bool> lost_{false};
  std::deque<std::chrono::steady_clock::time_point> restores_;  // the thread's own
};

}  // namespace qm::routing
