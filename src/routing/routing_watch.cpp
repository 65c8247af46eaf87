/*
 * A thread keeps installed routing in place: it blocks in poll on a stop eventfd and two netlink
 * event sockets, and when a drain reports a watched removal it waits for the kernel to go quiet,
 * asks the missing hook what is gone and calls restore. Restores are counted in a sliding window;
 * past the budget the watch sets lost_ and from then on only drains messages until the next Start.
 * Start must precede everything else, since pollSet and drain read the sockets it opens, and Stop
 * joins the thread before closing them.
 */
#include "routing/routing_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/log.h"
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qm::routing {
namespace {

using Clock = std::chrono::steady_clock;

// kStop: the stop event fired or poll failed; kEvents: something to read, or an interrupted wait;
// kQuiet: the timeout ran out with nothing to read.
enum class Woken { kStop, kEvents, kQuiet };

// Waits for the stop event or a notification, at most timeout (-1: for ever).
Woken waitFor(std::array<pollfd, 3>& fds, int timeoutMs) {
  for (auto& fd : fds) fd.revents = 0;
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  // The caller drains, finding nothing, and then waits again.
  if (n < 0 && errno == EINTR) return Woken::kEvents;  // look again
  // Any other poll failure ends the thread the same way the stop event does.
  if (n < 0) return Woken::kStop;  // nothing sensible left to wait on
  if (n == 0) return Woken::kQuiet;
  // The stop event is checked first, so stopping wins even when notifications are waiting too.
  if (fds[0].revents != 0) return Woken::kStop;
  return Woken::kEvents;
}

}  // namespace

RoutingWatch::RoutingWatch(Hooks hooks, std::vector<uint32_t> routeTables, WatchLimits limits)
    : hooks_(std::move(hooks)), routeTables_(std::move(routeTables)), limits_(limits) {}

RoutingWatch::~RoutingWatch() { Stop(); }

Result<> RoutingWatch::Start() {
  // Any running thread is stopped first, so a second Start replaces it; if opening a socket or the
  // eventfd fails, the watch is left stopped.
  Stop();
  auto nft = rtnl::EventSocket::OpenNftables();
  if (!nft) return std::unexpected(std::move(nft.error()));
  auto route = rtnl::EventSocket::OpenRouting(routeTables_);
  if (!route) return std::unexpected(std::move(route.error()));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return std::unexpected(ErrnoError("create the watch's stop event", errno));
  nftEvents_.emplace(std::move(*nft));
  routeEvents_.emplace(std::move(*route));
  stop_ = std::move(stop);
  // A fresh start clears the lost state and the restore history, which gives a full budget again.
  lost_ = false;
  restores_.clear();
  // The thread is started only after every member it reads has been set.
  thread_ = std::thread([this] { run(); });
  return {};
}

void RoutingWatch::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
  // The sockets are closed only after the join, because the thread reads them up to its last
  // moment.
  nftEvents_.reset();
  routeEvents_.reset();
  stop_ = UniqueFd();
}

bool RoutingWatch::drain() {
  bool concerned = false;
  // Both sockets are drained even when the first one already reports, so no leftover messages wake
  // the next poll; a failed drain is logged and counts as not concerning.
  for (auto* events : {&nftEvents_, &routeEvents_}) {
    auto drained = (*events)->Drain();
    if (!drained) {
      logger::Warn("Routing watch: {}", drained.error().Text());
      continue;
    }
    concerned = concerned || *drained;
  }
  return concerned;
}

std::array<pollfd, 3> RoutingWatch::pollSet() const {
  return {{{stop_.get(), POLLIN, 0}, {nftEvents_->fd(), POLLIN, 0}, {routeEvents_->fd(), POLLIN, 0}}};
}

void RoutingWatch::run() {
  std::array<pollfd, 3> fds = pollSet();
  for (;;) {
    if (waitFor(fds, -1) == Woken::kStop) return;
    // Once lost, messages are still read so poll does not keep waking on them, but nothing is
    // restored.
    if (!drain() || lost_) continue;
    if (!settle()) return;
    react();
  }
}

bool RoutingWatch::settle() {
  std::array<pollfd, 3> fds = pollSet();
  // With the defaults, a settle ends after 50 ms without messages; a steady stream of messages
  // keeps it going for about 300 ms in all.
  const auto until = Clock::now() + limits_.maxSettle;
  while (Clock::now() < until) {
    switch (waitFor(fds, static_cast<int>(limits_.settle.count()))) {
      case Woken::kStop:
        return false;
      case Woken::kQuiet:
        return true;
      case Woken::kEvents:
        (void)drain();
        break;
    }
  }
  return true;
}

void RoutingWatch::react() {
  auto missing = hooks_.missing();
  if (!missing) {
    logger::Warn("Routing watch: cannot tell what is in place: {}", missing.error().Text());
    return;
  }
  // Also the case for the notifications that a restore produces itself.
  if (missing->empty()) return;
  const std::string what = fmt::format("{}", fmt::join(*missing, ", "));
  const auto now = Clock::now();
  while (!restores_.empty() && now - restores_.front() >= limits_.window) restores_.pop_front();
  // With a budget of 5, five restores are allowed within a window, and the sixth removal in that
  // window makes the watch give up.
  if (restores_.size() >= limits_.restoreBudget) {
    lost_ = true;
    logger::Error(
        "Routing: something keeps removing our rules ({} restores within {} s); left as it is, "
        "missing: {}. The next start, restart or settings save installs it again",
        restores_.size(), std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count(),
        what);
    return;
  }
  // Recorded before restore runs, so a failed restore also uses up the budget.
  restores_.push_back(now);
  logger::Warn("Routing: something else removed {}; putting it back", what);
  if (auto restored = hooks_.restore(); !restored) {
    logger::Error("Routing: failed to put back {}: {}", what, restored.error().Text());
  }
}

}  // namespace qm::routing
