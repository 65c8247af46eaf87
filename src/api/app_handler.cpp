#include "api/app_handler.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "api/respond.h"
#include "api/settings_json.h"
#include "common/json_fields.h"
#include "common/log.h"
#include "netinfo/public_address.h"

namespace qm::api {
namespace {

using nlohmann::ordered_json;

constexpr char kRunning[] = "running";

http::Response updateFailure(int status, const std::string& text) {
  return http::Response::Json(status, nlohmann::json{{"error", text}, {"success", false}});
}

http::Response updateSuccess(const std::string& text) {
  return http::Response::Json(200, nlohmann::json{{"message", text}, {"success", true}});
}

// Which host of the echo service to ask, and the words of its failures.
struct Family {
  const char* name;  // "IPv4"
  std::string config::PublicAddressConfig::*url;
};

constexpr Family kIPv4{"IPv4", &config::PublicAddressConfig::IPv4URL};
constexpr Family kIPv6{"IPv6", &config::PublicAddressConfig::IPv6URL};

struct EchoTarget {
  std::string baseURL;
  std::chrono::seconds timeout;
};

EchoTarget echoTarget(const config::ConfigStore& store, const Family& family) {
  const config::PublicAddressConfig settings = config::EffectivePublicAddress(store.Snapshot()->PublicAddress);
  return EchoTarget{settings.*family.url, std::chrono::seconds(settings.Timeout)};
}

// The answer for a failed request to the echo service; what is named the
// failure of ("address", "geolocation") completes the 503 text.
http::Response echoFailure(const netinfo::EchoError& failure, const Family& family, std::string_view what) {
  const std::string text = fmt::format("Failed to get {} {}", family.name, what);
  logger::Warn("{}: {}", text, failure.error.Text());
  switch (failure.kind) {
    case netinfo::EchoFailure::kBadRequest: return QueryFailure(500, "Failed to create request");
    case netinfo::EchoFailure::kBadAnswer: return QueryFailure(500, "Failed to parse geolocation data");
    case netinfo::EchoFailure::kUnreachable: break;
  }
  return QueryFailure(503, text);
}

http::Response publicIP(const config::ConfigStore& store, const Family& family) {
  const EchoTarget target = echoTarget(store, family);
  auto ip = netinfo::GetPublicIP(target.baseURL, target.timeout);
  if (!ip) return echoFailure(ip.error(), family, "address");
  return QuerySuccess(nlohmann::json{{"ip", *ip}});
}

http::Response geoIP(const config::ConfigStore& store, const Family& family) {
  const EchoTarget target = echoTarget(store, family);
  auto geo = netinfo::GetGeoIP(target.baseURL, target.timeout);
  if (!geo) return echoFailure(geo.error(), family, "geolocation");
  return QuerySuccess(netinfo::ToJson(*geo));
}

bool bypassListsDiffer(const config::Config& a, const config::Config& b) {
  const auto& x = a.Mihomo.Routing;
  const auto& y = b.Mihomo.Routing;
  return x.BypassInterfaces != y.BypassInterfaces || x.BypassCIDRs != y.BypassCIDRs;
}

// Of what the core's start depends on (the mihomo section), only the lists.
bool onlyBypassDiffers(const config::Config& before, const config::Config& after) {
  config::MihomoConfig core = after.Mihomo;
  core.Routing.BypassInterfaces = before.Mihomo.Routing.BypassInterfaces;
  core.Routing.BypassCIDRs = before.Mihomo.Routing.BypassCIDRs;
  return core == before.Mihomo;
}

}  // namespace

http::Response AppHandler::GetConfig(http::Request&) {
  return http::Response::Json(200, SettingsJson(*config.Snapshot()));
}

http::Response AppHandler::UpdateConfig(http::Request& request) {
  auto update = DecodeSettings(request.body);
  if (!update) return updateFailure(400, update.error().Text());
  if (auto prepared = PrepareWorkingDir(*update); !prepared) return updateFailure(400, prepared.error().Text());

  bool restart = false;
  if (update->mihomo && update->mihomo->AutoRestart) restart = mihomoService.GetStatus() == kRunning;
  const auto before = config.Snapshot();
  auto saved = config.Update([&](config::Config& c) { ApplySettings(*update, c); });
  if (!saved) return updateFailure(500, "failed to save config: " + saved.error().Text());
  // The running log keeps its level until the server starts again, as the
  // answer below tells the user.

  // New bypass lists reach the kernel's sets without a restart, which would
  // drop every proxied connection: a save that changes nothing else restarts nothing.
  const auto after = config.Snapshot();
  const bool bypassChanged = bypassListsDiffer(*before, *after);
  if (bypassChanged && onlyBypassDiffers(*before, *after)) restart = false;
  if (restart) {
    if (auto restarted = gate.Restart(); !restarted)
      return updateFailure(500, "config updated but failed to restart mihomo: " + restarted.error().Text());
    return updateSuccess("Configuration updated and mihomo restarted successfully");
  }
  // Routing that something else kept removing is installed again by a save.
  if (bypassChanged || mihomoService.GetState().routing == "lost") {
    if (auto refreshed = gate.RefreshRouting(); !refreshed)
      return updateFailure(500, "config updated but failed to install the routing again: " + refreshed.error().Text());
  }
  return updateSuccess("Configuration updated successfully. Restart application to apply logging changes.");
}

http::Response AppHandler::GetIPv4(http::Request&) { return publicIP(config, kIPv4); }
http::Response AppHandler::GetIPv6(http::Request&) { return publicIP(config, kIPv6); }
http::Response AppHandler::GetGeoIPv4(http::Request&) { return geoIP(config, kIPv4); }
http::Response AppHandler::GetGeoIPv6(http::Request&) { return geoIP(config, kIPv6); }

void RegisterAppRoutes(http::RouteGroup group, AppHandler& handler,
                       boost::asio::thread_pool* outbound) {
  using http::Execution;
  auto bind = [&handler](http::Response (AppHandler::*op)(http::Request&)) {
    return [&handler, op](http::Request& request) { return (handler.*op)(request); };
  };
  group.Handle("GET", "/config", bind(&AppHandler::GetConfig));
  // A save, and perhaps a restart of the core, wait on the disk and the core.
  group.Handle("PUT", "/config", bind(&AppHandler::UpdateConfig), Execution::kBlocking);
  // Requests to the echo service wait up to their time limit, on the pool
  // for remote requests.
  const http::RouteOptions remote{.execution = Execution::kBlocking, .pool = outbound};
  group.Handle("GET", "/ipv4", bind(&AppHandler::GetIPv4), remote);
  group.Handle("GET", "/ipv6", bind(&AppHandler::GetIPv6), remote);
  group.Handle("GET", "/geo/ipv4", bind(&AppHandler::GetGeoIPv4), remote);
  group.Handle("GET", "/geo/ipv6", bind(&AppHandler::GetGeoIPv6), remote);
}

}  // namespace qm::api
