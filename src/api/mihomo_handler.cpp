#include "api/mihomo_handler.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <filesystem>

#include "api/respond.h"
#include "common/http_fetch.h"
#include "common/strings.h"
#include "core/core_process.h"

namespace qm::api {
namespace {

using nlohmann::json;

constexpr char kDefaultControllerPort[] = "9090";
constexpr char kRunning[] = "running";

// The third ":"-separated piece of the controller URL: the port of
// "http://host:port", with anything after it.
std::string controllerPort(const std::string& apiURL) {
  if (apiURL.empty()) return kDefaultControllerPort;
  size_t first = apiURL.find(':');
  size_t second = apiURL.find(':', first + 1);
  if (second == std::string::npos) return kDefaultControllerPort;
  size_t third = apiURL.find(':', second + 1);
  return apiURL.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

}  // namespace

http::Response MihomoHandler::GetStatus(http::Request&) {
  return QuerySuccess(json{{"running", mihomoService.GetStatus() == kRunning}});
}

http::Response MihomoHandler::Start(http::Request&) {
  if (auto started = mihomoService.Start(); !started) return ErrorAnswer(500, started.error().Text());
  return MessageAnswer(200, "Mihomo service started");
}

http::Response MihomoHandler::Stop(http::Request&) {
  if (auto stopped = mihomoService.Stop(true); !stopped) return ErrorAnswer(500, stopped.error().Text());
  return MessageAnswer(200, "Mihomo service stopped");
}

http::Response MihomoHandler::Restart(http::Request&) {
  if (auto restarted = mihomoService.Restart(); !restarted) return ErrorAnswer(500, restarted.error().Text());
  return MessageAnswer(200, "Mihomo service restarted");
}

http::Response MihomoHandler::ProxyToMihomoAPI(http::Request& request) {
  const std::string status = mihomoService.GetStatus();
  if (status != kRunning) {
    return http::Response::Json(400, json{{"success", false}, {"error", "mihomo is not running"}, {"status", status}});
  }
  const config::Config config = appConfig.Get();
  FetchRequest fetch;
  fetch.url = config.Mihomo.APIURL + request.Param("path");
  if (!boost::urls::parse_uri_reference(fetch.url)) return QueryFailure(500, "Failed to create request");
  if (!config.Mihomo.APISecret.empty()) fetch.headers.push_back("Authorization: Bearer " + config.Mihomo.APISecret);
  auto answer = HttpGet(fetch);
  if (!answer) {
    switch (answer.error().kind) {
      case FetchFailure::kBadRequest: return QueryFailure(500, "Failed to create request");
      case FetchFailure::kConnect: return QueryFailure(503, "Failed to connect to Mihomo API");
      case FetchFailure::kRead:
      case FetchFailure::kTooLarge: return QueryFailure(500, "Failed to read Mihomo API response");
    }
  }
  http::Response response;
  response.status = static_cast<int>(answer->status);
  response.body = std::move(answer->body);
  if (!answer->contentType.empty()) response.headers.Set("Content-Type", answer->contentType);
  return response;
}

http::Response MihomoHandler::GetCoreVersion(http::Request&) {
  const std::string corePath = appConfig.Get().Mihomo.CorePath;
  if (corePath.empty()) return QueryFailure(500, "core path not configured");
  auto text = core::runForOutput(corePath, {"-v"});
  if (!text) return QueryFailure(500, "failed to get core version: " + text.error().Text());
  return QuerySuccess(json{{"version", std::string(TrimSpace(*text))}});
}

http::Response MihomoHandler::GetDashboardInfo(http::Request&) {
  const config::Config config = appConfig.Get();
  std::vector<std::string> folders;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(config.Mihomo.WorkingDir + "/ui", ec)) {
    std::error_code typeError;
    if (entry.is_directory(typeError)) folders.push_back(entry.path().filename().string());
  }
  std::sort(folders.begin(), folders.end());
  json dashboards = folders.empty() ? json(nullptr) : json(folders);
  return QuerySuccess(json{{"dashboards", dashboards},
                           {"port", controllerPort(config.Mihomo.APIURL)},
                           {"secret", config.Mihomo.APISecret}});
}

void RegisterMihomoRoutes(http::RouteGroup group, MihomoHandler& handler) {
  using http::Execution;
  auto bind = [&handler](http::Response (MihomoHandler::*op)(http::Request&)) {
    return [&handler, op](http::Request& request) { return (handler.*op)(request); };
  };
  group.Handle("GET", "/status", bind(&MihomoHandler::GetStatus), Execution::kBlocking);
  group.Handle("POST", "/start", bind(&MihomoHandler::Start), Execution::kBlocking);
  group.Handle("POST", "/stop", bind(&MihomoHandler::Stop), Execution::kBlocking);
  group.Handle("POST", "/restart", bind(&MihomoHandler::Restart), Execution::kBlocking);
  group.Handle("GET", "/core-version", bind(&MihomoHandler::GetCoreVersion), Execution::kBlocking);
  group.Handle("GET", "/dashboard-info", bind(&MihomoHandler::GetDashboardInfo), Execution::kBlocking);
  group.Handle("GET", "/api/*path", bind(&MihomoHandler::ProxyToMihomoAPI), Execution::kBlocking);
}

}  // namespace qm::api
