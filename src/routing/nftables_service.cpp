#include "routing/nftables_service.h"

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

  // Without a connection REDIRECT removes nothing: its table of an earlier run
  // stays until CleanupAllRouting.
  logger::Debug("Step 1: Cleanup existing rules");
  (void)tunService_.Cleanup(nullptr);
  (void)tproxyService_.Cleanup(nullptr);
  (void)redirectService_.Cleanup(nullptr);

  if (tcpMode == kModeTproxy || udpMode == kModeTproxy) {
    if (auto done = setupTproxy(tcpMode, udpMode); !done) return done;
  }
  if (tcpMode == kModeTun || udpMode == kModeTun) {
    if (auto done = setupTun(tcpMode, udpMode, tunDevice); !done) return done;
  }
  if (tcpMode == kModeRedirect) {
    if (auto done = setupRedirect(); !done) return done;
  }
  logger::Debug("SetupRouting completed successfully");
  return {};
}

Result<> NftablesService::setupTproxy(const std::string& tcpMode, const std::string& udpMode) {
  logger::Debug("Step 2: Setting up TPROXY");
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return Wrap("failed to create nftables connection", std::move(conn.error()));
  if (auto set = tproxyService_.Setup(*conn, tcpMode, udpMode); !set) {
    logger::Error("TPROXY setup failed: {}", set.error().Text());
    return Wrap("failed to setup TPROXY", std::move(set.error()));
  }
  logger::Debug("Step 3: Flushing TPROXY nftables");
  if (auto flushed = conn->Flush(); !flushed) {
    logger::Error("Failed to flush TPROXY nftables: {}", flushed.error().Text());
    return Wrap("failed to flush nftables", std::move(flushed.error()));
  }
  logger::Debug("Step 4: Setting up policy routing");
  // Not checked: without lo nothing can be delivered locally anyway, and the
  // next set-up tries again.
  (void)tproxyService_.addPolicyRouting();
  logger::Info("TPROXY routing setup completed");
  return {};
}

Result<> NftablesService::setupTun(const std::string& tcpMode, const std::string& udpMode,
                                   const std::string& tunDevice) {
  logger::Debug("Setting up TUN");
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return Wrap("failed to create nftables connection", std::move(conn.error()));
  if (auto set = tunService_.Setup(*conn, tcpMode, udpMode, tunDevice); !set) {
    logger::Error("TUN setup failed: {}", set.error().Text());
    return Wrap("failed to setup TUN", std::move(set.error()));
  }
  if (auto flushed = conn->Flush(); !flushed) {
    logger::Error("Failed to flush TUN nftables: {}", flushed.error().Text());
    return Wrap("failed to flush nftables", std::move(flushed.error()));
  }
  logger::Info("TUN routing setup completed");
  return {};
}

Result<> NftablesService::setupRedirect() {
  logger::Debug("Setting up REDIRECT");
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return Wrap("failed to create nftables connection", std::move(conn.error()));
  if (auto set = redirectService_.Setup(*conn); !set) {
    logger::Error("REDIRECT setup failed: {}", set.error().Text());
    return Wrap("failed to setup REDIRECT", std::move(set.error()));
  }
  if (auto flushed = conn->Flush(); !flushed) {
    logger::Error("Failed to flush REDIRECT nftables: {}", flushed.error().Text());
    return Wrap("failed to flush nftables", std::move(flushed.error()));
  }
  logger::Info("REDIRECT routing setup completed");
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
