#pragma once

#include "config/config.h"
#include "core/mihomo_service.h"
#include "http/router.h"

namespace qm::api {

// Control of the core over HTTP: status, start, stop, restart, a read-only
// pass-through to the core's controller, its version and its installed web
// dashboards. Holds references only; safe from any thread.
struct MihomoHandler {
  core::MihomoService& mihomoService;
  config::ConfigStore& appConfig;

  http::Response GetStatus(http::Request& request);
  http::Response Start(http::Request& request);
  http::Response Stop(http::Request& request);
  http::Response Restart(http::Request& request);
  http::Response ProxyToMihomoAPI(http::Request& request);
  http::Response GetCoreVersion(http::Request& request);
  http::Response GetDashboardInfo(http::Request& request);
};

// Registers the routes above on the /mihomo group.
void RegisterMihomoRoutes(http::RouteGroup group, MihomoHandler& handler);

}  // namespace qm::api
