/*
 * Turns the TCP and UDP mode strings into set-ups of the TPROXY, TUN and REDIRECT services, each
 * queued on a fresh nftables connection and committed by one flush. After a successful set-up it
 * records each mode's footprint and starts a RoutingWatch, whose missing and restore hooks run on
 * the watch's thread and reach back into this class. A restore re-runs a mode's set-up with its
 * removal queued first in the same batch. SetBypass first tries to swap the bypass set elements in
 * place and falls back to setting every installed mode up again.
 */
#include "routing/nftables_service.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"
#include "routing/constants.h"
#include "routing/rtnl/route_socket.h"

namespace qm::routing {

NftablesService::NftablesService(TUNService& tunService, TProxyService& tproxyService,
                                 RedirectService& redirectService, nft::SocketPool* pool)
    : tunService_(tunService),
      tproxyService_(tproxyService),
      redirectService_(redirectService),
      pool_(pool) {}

Result<> NftablesService::SetupRouting(const std::string& tcpMode, const std::string& udpMode,
                                       const std::string& tunDevice) {
  logger::Debug("Starting SetupRouting");
  logger::Debug("Routing config - TCP: {}, UDP: {}", tcpMode, udpMode);
  // The watch's hooks read installed_ and call setupMode from its thread, so it is stopped before
  // installed_ is cleared and the modes change.
  stopWatch();
  installed_.clear();
  installedAny_ = false;
  tcpMode_ = tcpMode;
  udpMode_ = udpMode;
  // An empty device keeps the one from the earlier set-up.
  if (!tunDevice.empty()) tunDevice_ = tunDevice;

  // Each clean-up works on a connection of its own here, so whatever an earlier
  // set-up or an earlier run of the server left behind is gone before anything
  // is added again.
  logger::Debug("Step 1: Cleanup existing rules");
  (void)tunService_.Cleanup(nullptr);
  (void)tproxyService_.Cleanup(nullptr);
  (void)redirectService_.Cleanup(nullptr);

  // Fixed order, each mode at most once: TCP tproxy with UDP tun gives [kTproxy, kTun]. REDIRECT
  // is chosen only by the TCP mode.
  std::vector<Mode> modes;
  if (tcpMode == kModeTproxy || udpMode == kModeTproxy) modes.push_back(Mode::kTproxy);
  if (tcpMode == kModeTun || udpMode == kModeTun) modes.push_back(Mode::kTun);
  if (tcpMode == kModeRedirect) modes.push_back(Mode::kRedirect);
  for (Mode mode : modes) {
    // The first failing mode ends the set-up: modes set up before it stay in the kernel, nothing
    // is recorded and no watch starts.
    if (auto done = setupMode(mode, false); !done) return done;
  }
  // Set before recording, so Health still reports kInstalled when the footprints cannot be read
  // and no watch runs.
  installedAny_ = !modes.empty();
  for (Mode mode : modes) {
    auto pieces = piecesOf(mode);
    if (!pieces) {
      logger::Warn("Routing: cannot record what was installed, it is not watched: {}",
                   pieces.error().Text());
      // One unreadable footprint drops them all, so the watch never restores only part of the
      // routing.
      installed_.clear();
      break;
    }
    installed_.push_back({mode, std::move(*pieces)});
  }
  if (!installed_.empty()) startWatch();
  logger::Debug("SetupRouting completed successfully");
  return {};
}

// The lambdas capture restore by reference; they are only called inside the setupMode below, while
// it is still alive.
Result<> NftablesService::setupMode(Mode mode, bool restore) {
  switch (mode) {
    case Mode::kTproxy:
      return setupMode(ModeSetup{
          .name = "TPROXY",
          .startLine = "Step 2: Setting up TPROXY",
          .flushLine = "Step 3: Flushing TPROXY nftables",
          .setup = [&](nft::Connection& conn) -> Result<> {
            if (restore) {
              if (auto queued = tproxyService_.QueueRemoval(conn); !queued) return queued;
            }
            return tproxyService_.Setup(conn, tcpMode_, udpMode_);
          },
          .afterFlush =
              [this] {
                logger::Debug("Step 4: Setting up policy routing");
                // Not checked: without lo nothing can be delivered locally anyway,
                // and the next set-up tries again.
                (void)tproxyService_.addPolicyRouting();
              },
      });
    case Mode::kTun:
      return setupMode(ModeSetup{
          .name = "TUN",
          .startLine = "Setting up TUN",
          .flushLine = {},
          .setup = [&](nft::Connection& conn) -> Result<> {
            if (restore) {
              // A device that went has taken the core's traffic with it: waiting
              // for it here would only hold up the stop that follows.
              auto sock = rtnl::RouteSocket::Open();
              if (!sock) return std::unexpected(std::move(sock.error()));
              if (auto found = sock->LinkIndex(tunService_.tunDevice()); !found) {
                return Wrap("TUN device " + tunService_.tunDevice() + " is gone",
                            std::move(found.error()));
              }
              if (auto queued = tunService_.QueueRemoval(conn); !queued) return queued;
            }
            return tunService_.Setup(conn, tcpMode_, udpMode_, tunDevice_);
          },
          .afterFlush = {},
      });
    case Mode::kRedirect:
      return setupMode(ModeSetup{
          .name = "REDIRECT",
          .startLine = "Setting up REDIRECT",
          .flushLine = {},
          .setup = [&](nft::Connection& conn) -> Result<> {
            if (restore) {
              if (auto queued = redirectService_.QueueRemoval(conn); !queued) return queued;
            }
            return redirectService_.Setup(conn);
          },
          .afterFlush = {},
      });
  }
  return Fail("unknown routing mode");
}

Result<> NftablesService::SetBypass(const Bypass& bypass) {
  // A start or restart gives the lists it was set up with: nothing to do.
  if (bypass == bypass_) return {};
  // The services always get the new lists, even when routing is off or lost, so the next set-up
  // uses them.
  bypass_ = bypass;
  tproxyService_.SetBypass(bypass);
  tunService_.SetBypass(bypass);
  redirectService_.SetBypass(bypass);
  // Routing given up as lost stays as it is until the next set-up.
  if (installed_.empty() || Health() == RoutingHealth::kLost) return {};
  // Keeps the hooks from running while the sets are replaced on this thread.
  stopWatch();
  auto conn = nft::Connection::Open(pool_);
  // updated holds the first error; once set, the remaining tables are skipped and the flush is not
  // tried.
  Result<> updated = conn ? Result<>() : Wrap("failed to create nftables connection", std::move(conn.error()));
  for (const Installed& installed : installed_) {
    if (!updated) break;
    const auto [family, table] = tableOf(installed.mode);
    updated = ReplaceBypassElements(*conn, family, table, bypass);
  }
  // One flush commits the replacements for every installed mode together.
  if (updated) updated = conn->Flush();
  if (!updated) {
    // Part of the routing is gone (given up as lost, say): set it up again
    // whole, the new lists with it.
    logger::Warn("Routing: the bypass sets could not be updated, setting the routing up again: {}",
                 updated.error().Text());
    // Every mode is set up again even after one fails; only the first failure is kept and
    // returned.
    updated = {};
    for (const Installed& installed : installed_) {
      if (auto done = setupMode(installed.mode, true); !done && updated) updated = std::move(done);
    }
  }
  // Restarted whether or not the update worked, since installed_ is unchanged.
  startWatch();
  if (!updated) return Wrap("failed to update the bypass sets", std::move(updated.error()));
  logger::Info("Routing: bypass interfaces and prefixes updated");
  return {};
}

// REDIRECT falls out of the switch to the final return, which also covers any other value.
std::pair<nft::Family, std::string_view> NftablesService::tableOf(Mode mode) {
  switch (mode) {
    case Mode::kTproxy:
      return {nft::Family::kInet, kTproxyTable};
    case Mode::kTun:
      return {nft::Family::kIpv4, kTunTable};
    case Mode::kRedirect:
      break;
  }
  return {nft::Family::kInet, kRedirectTable};
}

Result<Footprint> NftablesService::piecesOf(Mode mode) {
  switch (mode) {
    case Mode::kTproxy:
      return tproxyService_.Pieces();
    case Mode::kTun:
      return tunService_.Pieces();
    case Mode::kRedirect:
      return redirectService_.Pieces();
  }
  return Fail("unknown routing mode");
}

// damaged_ is rebuilt on every call for restore to use. If a footprint cannot be read, the error
// is returned and damaged_ holds only the modes found before it. Names from all damaged modes are
// joined in order.
Result<std::vector<std::string>> NftablesService::missing() {
  std::vector<std::string> names;
  damaged_.clear();
  for (const Installed& installed : installed_) {
    auto now = piecesOf(installed.mode);
    if (!now) return std::unexpected(std::move(now.error()));
    auto gone = MissingPieces(installed.expected, *now);
    if (gone.empty()) continue;
    damaged_.push_back(installed.mode);
    names.insert(names.end(), gone.begin(), gone.end());
  }
  return names;
}

// Only the modes the last missing call found damaged are set up again. All of them are tried, and
// the first error is returned.
Result<> NftablesService::restore() {
  Result<> result;
  for (Mode mode : damaged_) {
    auto done = setupMode(mode, true);
    if (!done && result) result = std::move(done);
  }
  return result;
}

void NftablesService::startWatch() {
  std::vector<uint32_t> tables = {kTproxyRouteTable, kTunTableId};
  auto watch = std::make_unique<RoutingWatch>(
      RoutingWatch::Hooks{.missing = [this] { return missing(); }, .restore = [this] { return restore(); }},
      std::move(tables), watchLimits_);
  // When Start fails, watch_ stays empty and Health falls back to installedAny_, reporting
  // kInstalled.
  if (auto started = watch->Start(); !started) {
    logger::Warn("Routing: not watched, a firewall reload will remove it: {}", started.error().Text());
    return;
  }
  // Stored only after Start succeeds, so Health never sees a watch that is not running.
  std::lock_guard lock(watchMu_);
  watch_ = std::move(watch);
}

void NftablesService::stopWatch() {
  std::unique_ptr<RoutingWatch> watch;
  {
    std::lock_guard lock(watchMu_);
    // Taken out under the lock, so Health sees no watch from here on.
    watch = std::move(watch_);
  }
  // Stopped outside the lock: a restore in progress finishes first.
  if (watch) watch->Stop();
}

RoutingHealth NftablesService::Health() const {
  std::lock_guard lock(watchMu_);
  // Without a watch there is nothing to report as lost.
  if (!watch_) return installedAny_ ? RoutingHealth::kInstalled : RoutingHealth::kOff;
  return watch_->Lost() ? RoutingHealth::kLost : RoutingHealth::kInstalled;
}

Result<> NftablesService::setupMode(const ModeSetup& mode) {
  logger::Debug("{}", mode.startLine);
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return Wrap("failed to create nftables connection", std::move(conn.error()));
  // A failed setup returns before the flush, so afterFlush does not run.
  if (auto set = mode.setup(*conn); !set) {
    logger::Error("{} setup failed: {}", mode.name, set.error().Text());
    return Wrap(fmt::format("failed to setup {}", mode.name), std::move(set.error()));
  }
  if (!mode.flushLine.empty()) logger::Debug("{}", mode.flushLine);
  if (auto flushed = conn->Flush(); !flushed) {
    logger::Error("Failed to flush {} nftables: {}", mode.name, flushed.error().Text());
    return Wrap("failed to flush nftables", std::move(flushed.error()));
  }
  // Runs only after a successful flush; for TPROXY this adds the policy routing once its nftables
  // rows are committed.
  if (mode.afterFlush) mode.afterFlush();
  logger::Info("{} routing setup completed", mode.name);
  return {};
}

Result<> NftablesService::CleanupAllRouting() {
  stopWatch();
  installed_.clear();
  installedAny_ = false;
  // The three clean-ups share this one connection. Their results are ignored, and only the flush
  // decides the outcome.
  return withConn([this](nft::Connection& conn) -> Result<> {
    (void)tunService_.Cleanup(&conn);
    (void)tproxyService_.Cleanup(&conn);
    (void)redirectService_.Cleanup(&conn);
    return conn.Flush();
  });
}

Result<> NftablesService::CleanupTUNRouting() { return CleanupAllRouting(); }

// Each call opens its own connection, which is dropped when step returns.
Result<> NftablesService::withConn(const Step& step) {
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return Wrap("failed to create nftables connection", std::move(conn.error()));
  return step(*conn);
}

}  // namespace qm::routing
