#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/diagnostics.h"
#include "config/config.h"
#include "core/mihomo_service.h"
#include "http/router.h"
#include "routing/routing_inspector.h"

namespace qm::api {

// The checks of the router's set-up and the bundle an owner attaches to a
// question. One run of the checks at a time: a request that arrives while
// one runs waits for it and takes its answer, so a client cannot start runs
// (and core processes) faster than they end. Both operations block.
class DiagnosticsHandler {
 public:
  DiagnosticsHandler(config::ConfigStore& config, core::MihomoService& mihomoService,
                     routing::RoutingInspector& inspector, HostPaths paths = {});

  http::Response GetDiagnostics(http::Request& request);
  http::Response GetBundle(http::Request& request);

 private:
  std::vector<CheckResult> run();

  config::ConfigStore& config_;
  core::MihomoService& mihomoService_;
  routing::RoutingInspector& inspector_;
  HostPaths paths_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;           // guarded by mu_
  uint64_t runs_ = 0;              // guarded by mu_: runs finished
  std::vector<CheckResult> last_;  // guarded by mu_: the answer of the last run
};

// Registers GET /diagnostics and GET /diagnostics/bundle on the /api/v1 group.
void RegisterDiagnosticsRoutes(http::RouteGroup v1, DiagnosticsHandler& handler);

}  // namespace qm::api
