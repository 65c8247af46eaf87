#pragma once

#include "config/config.h"
#include "core/core_gate.h"
#include "core/mihomo_service.h"
#include "http/router.h"

namespace qm::api {

// The settings page (the core's section of the configuration and the log
// level) and the router's public addresses with their geolocation. Holds
// references only; safe from any thread. The configuration is saved to the
// store's own path.
struct AppHandler {
  config::ConfigStore& config;
  core::MihomoService& mihomoService;
  core::CoreGate& gate;  // restarts go through it

  http::Response GetConfig(http::Request& request);
  http::Response UpdateConfig(http::Request& request);
  http::Response GetIPv4(http::Request& request);
  http::Response GetIPv6(http::Request& request);
  http::Response GetGeoIPv4(http::Request& request);
  http::Response GetGeoIPv6(http::Request& request);
};

// Registers the routes above on the /app group.
void RegisterAppRoutes(http::RouteGroup group, AppHandler& handler,
                       boost::asio::thread_pool* outbound = nullptr);

}  // namespace qm::api
