#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <memory>

#include "config/config.h"
#include "core/core_gate.h"
#include "core/mihomo_service.h"
#include "http/router.h"

namespace qm::api {

// Where the core's slow work runs. Start, stop and restart take one
// thread of their own, one at a time, so a readiness wait or queued starts
// never hold a thread that status or sign-in need; the pass-through probes
// the core's status on a second one, and `core -v` runs on a third, so a
// core that hangs there holds up nothing else.
struct CoreExecutors {
  // The last answer of `core -v`, used on the version thread only: requests
  // queued behind a slow run share its answer instead of each running again.
  struct VersionMemo {
    std::string identity;  // path, size and change time of the executable
    std::chrono::steady_clock::time_point at;
    std::optional<Result<std::string>> answer;
  };

  boost::asio::thread_pool operations{1};
  boost::asio::thread_pool probes{1};
  boost::asio::thread_pool version{1};
  VersionMemo versionMemo;
};

// The most of the core's answer the pass-through holds.
inline constexpr size_t kPassThroughBodyLimit = 16u << 20;

// Control of the core over HTTP: status, start, stop, restart, a read-only
// pass-through to the core's controller, its version and its installed web
// dashboards. Safe from any thread.
struct MihomoHandler {
  core::MihomoService& mihomoService;
  core::CoreGate& gate;  // every start, stop and restart goes through it
  config::ConfigStore& appConfig;
  std::unique_ptr<CoreExecutors> executors = std::make_unique<CoreExecutors>();

  http::Response GetStatus(http::Request& request);
  // GetStatus on the I/O thread; nothing while a start or stop holds the core's records.
  std::optional<http::Response> TryGetStatus(http::Request& request);
  boost::asio::awaitable<http::Response> Start(http::Request& request);
  boost::asio::awaitable<http::Response> Stop(http::Request& request);
  boost::asio::awaitable<http::Response> Restart(http::Request& request);
  boost::asio::awaitable<http::Response> ProxyToMihomoAPI(http::Request& request);
  boost::asio::awaitable<http::Response> GetCoreVersion(http::Request& request);
  http::Response GetDashboardInfo(http::Request& request);
};

// Registers the routes above on the /mihomo group.
void RegisterMihomoRoutes(http::RouteGroup group, MihomoHandler& handler);

}  // namespace qm::api
