#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <memory>

#include "config/config.h"
#include "core/mihomo_service.h"
#include "http/router.h"

namespace qm::api {

// Where the core's operations run. Start, stop and restart take one
// thread of their own, one at a time, so a readiness wait or queued starts
// never hold a thread that status or sign-in need; the pass-through probes
// the core's status on a second one.
struct CoreExecutors {
  boost::asio::thread_pool operations{1};
  boost::asio::thread_pool probes{1};
  std::atomic<bool> closing{false};  // queued operations fail at once
};

// The most of the core's answer the pass-through holds.
inline constexpr size_t kPassThroughBodyLimit = 16u << 20;

// Control of the core over HTTP: status, start, stop, restart, a read-only
// pass-through to the core's controller, its version and its installed web
// dashboards. Safe from any thread.
struct MihomoHandler {
  core::MihomoService& mihomoService;
  config::ConfigStore& appConfig;
  std::unique_ptr<CoreExecutors> executors = std::make_unique<CoreExecutors>();

  http::Response GetStatus(http::Request& request);
  // GetStatus on the I/O thread; nothing while a start or stop holds the core's records.
  std::optional<http::Response> TryGetStatus(http::Request& request);
  boost::asio::awaitable<http::Response> Start(http::Request& request);
  boost::asio::awaitable<http::Response> Stop(http::Request& request);
  boost::asio::awaitable<http::Response> Restart(http::Request& request);
  boost::asio::awaitable<http::Response> ProxyToMihomoAPI(http::Request& request);
  http::Response GetCoreVersion(http::Request& request);
  http::Response GetDashboardInfo(http::Request& request);
};

// At shutdown: refuses queued start, stop and restart requests, so only the
// one running delays the final stop of the core.
void DropQueuedCoreOperations(MihomoHandler& handler);

// Registers the routes above on the /mihomo group.
void RegisterMihomoRoutes(http::RouteGroup group, MihomoHandler& handler);

}  // namespace qm::api
