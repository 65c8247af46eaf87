#include "routing/nftables_service.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"
#include "routing/constants.h"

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

  // Each clean-up works on a connection of its own here, so whatever an earlier
  // set-up or an earlier run of the server left behind is gone before anything
  // is added again.
  logger::Debug("Step 1: Cleanup existing rules");
  (void)tunService_.Cleanup(nullptr);
  (void)tproxyService_.Cleanup(nullptr);
  (void)redirectService_.Cleanup(nullptr);

  if (tcpMode == kModeTproxy || udpMode == kModeTproxy) {
    const ModeSetup tproxy{
        .name = "TPROXY",
        .startLine = "Step 2: Setting up TPROXY",
        .flushLine = "Step 3: Flushing TPROXY nftables",
        .setup = [&](nft::Connection& conn) { return tproxyService_.Setup(conn, tcpMode, udpMode); },
        .afterFlush =
            [this] {
              logger::Debug("Step 4: Setting up policy routing");
              // Not checked: without lo nothing can be delivered locally anyway,
              // and the next set-up tries again.
              (void)tproxyService_.addPolicyRouting();
            },
    };
    if (auto done = setupMode(tproxy); !done) return done;
  }
  if (tcpMode == kModeTun || udpMode == kModeTun) {
    const ModeSetup tun{
        .name = "TUN",
        .startLine = "Setting up TUN",
        .flushLine = {},
        .setup = [&](nft::Connection& conn) {
          return tunService_.Setup(conn, tcpMode, udpMode, tunDevice);
        },
        .afterFlush = {},
    };
    if (auto done = setupMode(tun); !done) return done;
  }
  if (tcpMode == kModeRedirect) {
    const ModeSetup redirect{
        .name = "REDIRECT",
        .startLine = "Setting up REDIRECT",
        .flushLine = {},
        .setup = [this](nft::Connection& conn) { return redirectService_.Setup(conn); },
        .afterFlush = {},
    };
    if (auto done = setupMode(redirect); !done) return done;
  }
  logger::Debug("SetupRouting completed successfully");
  return {};
}

Result<> NftablesService::setupMode(const ModeSetup& mode) {
  logger::Debug("{}", mode.startLine);
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return Wrap("failed to create nftables connection", std::move(conn.error()));
  if (auto set = mode.setup(*conn); !set) {
    logger::Error("{} setup failed: {}", mode.name, set.error().Text());
    return Wrap(fmt::format("failed to setup {}", mode.name), std::move(set.error()));
  }
  if (!mode.flushLine.empty()) logger::Debug("{}", mode.flushLine);
  if (auto flushed = conn->Flush(); !flushed) {
    logger::Error("Failed to flush {} nftables: {}", mode.name, flushed.error().Text());
    return Wrap("failed to flush nftables", std::move(flushed.error()));
  }
  if (mode.afterFlush) mode.afterFlush();
  logger::Info("{} routing setup completed", mode.name);
  return {};
}

Result<> NftablesService::CleanupAllRouting() {
  return withConn([this](nft::Connection& conn) -> Result<> {
    (void)tunService_.Cleanup(&conn);
    (void)tproxyService_.Cleanup(&conn);
    (void)redirectService_.Cleanup(&conn);
    return conn.Flush();
  });
}

Result<> NftablesService::CleanupTUNRouting() { return CleanupAllRouting(); }

Result<> NftablesService::withConn(const Step& step) {
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return Wrap("failed to create nftables connection", std::move(conn.error()));
  return step(*conn);
}

}  // namespace qm::routing
