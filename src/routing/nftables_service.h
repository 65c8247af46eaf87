#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"
#include "routing/redirect_service.h"
#include "routing/routing_control.h"
#include "routing/tproxy_service.h"
#include "routing/tun_service.h"

namespace qm::routing {

// Turns the TCP and UDP routing modes into set-ups of the mode services, in a
// fixed order (TPROXY, TUN, REDIRECT), each on a fresh nftables connection
// whose batch is committed once; and removes the routing of every mode again.
// Installs no rule itself. Holds no state between calls besides references to
// the services, which must outlive it; one caller at a time, as the services expect.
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

  TUNService& tunService_;
  TProxyService& tproxyService_;
  RedirectService& redirectService_;
  nft::SocketPool* const pool_;
};

}  // namespace qm::routing
