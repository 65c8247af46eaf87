#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "routing/footprint.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"
#include "routing/redirect_service.h"
#include "routing/routing_control.h"
#include "routing/routing_watch.h"
#include "routing/tproxy_service.h"
#include "routing/tun_service.h"

namespace qm::routing {

// Turns the TCP and UDP routing modes into set-ups of the mode services, in a
// fixed order (TPROXY, TUN, REDIRECT), each on a fresh nftables connection
// whose batch is committed once; and removes the routing of every mode again.
// Installs no rule itself. While routing is installed, a RoutingWatch keeps
// it in place: what a set-up left in the kernel is recorded, and what something
// else removes is put back, mode by mode, the same way it was set up. The
// services must outlive it. SetupRouting and the clean-ups: one caller at a
// time, as the services expect; Health: any thread.
class NftablesService : public RoutingControl {
 public:
  // The pool, when given, supplies the sockets of every connection opened here;
  // give the mode services the same one.
  NftablesService(TUNService& tunService, TProxyService& tproxyService,
                  RedirectService& redirectService, nft::SocketPool* pool = nullptr);

  [[nodiscard]] Result<> SetupRouting(const std::string& tcpMode, const std::string& udpMode,
                                      const std::string& tunDevice) override;
  [[nodiscard]] Result<> CleanupAllRouting();
  // What the supervisor calls when the core stops: the same as CleanupAllRouting.
  [[nodiscard]] Result<> CleanupTUNRouting() override;
  [[nodiscard]] Result<> SetBypass(const Bypass& bypass) override;
  RoutingHealth Health() const override;
  // How the watch reacts; applies from the next set-up on.
  void SetWatchLimits(WatchLimits limits) { watchLimits_ = limits; }

 private:
  using Step = std::function<Result<>(nft::Connection&)>;
  // Runs step on a connection opened for it alone, so clean-ups running at the
  // same time never share one.
  [[nodiscard]] Result<> withConn(const Step& step);
  // What differs between the set-ups of the three modes; the rest (a fresh
  // connection, one flush, the log lines and error texts) is shared.
  struct ModeSetup {
    std::string_view name;       // "TPROXY", as the log lines and errors name it
    std::string_view startLine;  // the Debug line that opens the set-up
    std::string_view flushLine;  // a Debug line before the flush, or none
    Step setup;                  // queues the mode's changes on the connection
    std::function<void()> afterFlush;
  };
  [[nodiscard]] Result<> setupMode(const ModeSetup& mode);

  enum class Mode { kTproxy, kTun, kRedirect };
  struct Installed {
    Mode mode;
    Footprint expected;  // as the set-up left it
  };
  // A mode's set-up; a restore queues the removal of what is left of it
  // first, so removal and set-up are one batch.
  [[nodiscard]] Result<> setupMode(Mode mode, bool restore);
  [[nodiscard]] Result<Footprint> piecesOf(Mode mode);
  // The nftables table a mode keeps its rows and sets in.
  static std::pair<nft::Family, std::string_view> tableOf(Mode mode);
  // The watch's hooks; they run on its thread.
  [[nodiscard]] Result<std::vector<std::string>> missing();
  [[nodiscard]] Result<> restore();
  void startWatch();
  void stopWatch();

  TUNService& tunService_;
  TProxyService& tproxyService_;
  RedirectService& redirectService_;
  nft::SocketPool* const pool_;

  // What the last SetupRouting asked for and installed.
  std::string tcpMode_;
  std::string udpMode_;
  std::string tunDevice_;
  Bypass bypass_;  // as the services were given it
  std::atomic<bool> installedAny_{false};
  std::vector<Installed> installed_;
  std::vector<Mode> damaged_;  // the modes missing found last; the watch's thread only
  WatchLimits watchLimits_;
  mutable std::mutex watchMu_;  // guards watch_ itself, not what it does
  std::unique_ptr<RoutingWatch> watch_;
};

}  // namespace qm::routing
