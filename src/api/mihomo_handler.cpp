#include "api/mihomo_handler.h"


#include <algorithm>
#include <optional>
#include <utility>
#include <type_traits>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <sys/stat.h>
#include <fmt/format.h>

#include "api/respond.h"
#include "common/log.h"
#include "common/strings.h"
#include "core/controller_client.h"
#include "core/core_process.h"
#include "asio/run_blocking.h"

namespace qm::api {
namespace {

using nlohmann::json;
namespace net = boost::asio;

constexpr char kDefaultControllerPort[] = "9090";
// `core -v` answers at once; a core that does not is killed after this.
constexpr auto kCoreVersionLimit = std::chrono::seconds(5);
// A failed `core -v` is asked again after this; an answer is kept while the
// executable stays the same file.
constexpr auto kCoreVersionRetry = std::chrono::seconds(10);

// What tells one executable from another at the same path.
std::string executableIdentity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}\n{}\n{}.{}\n{}", path, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_ino);
}

// The version of the core at path, run at most once for requests that
// arrive while it runs. On the version thread only.
Result<std::string> coreVersion(CoreExecutors::VersionMemo& memo, const std::string& corePath) {
  const auto now = std::chrono::steady_clock::now();
  const std::string identity = executableIdentity(corePath);
  const bool fresh = memo.answer && !identity.empty() && memo.identity == identity &&
                     (memo.answer->has_value() || now - memo.at < kCoreVersionRetry);
  if (fresh) return *memo.answer;
  auto answer = core::runForOutput(corePath, {"-v"}, kCoreVersionLimit);
  memo = {identity, std::chrono::steady_clock::now(), answer};
  return answer;
}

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

namespace {

http::Response stateAnswer(const core::CoreState& state) {
  // The state seldom changes between two polls: its answer is made once
  // and copied while it holds (per thread, so no lock is shared). The
  // core's memory is part of the state, so a change of it is never missed.
  thread_local std::optional<std::pair<core::CoreState, http::Response>> last;
  if (last && last->first == state) return last->second;
  json data{{"last_exit", state.lastExit},
            {"routing", state.routing},
            {"running", state.state == core::kStateRunning},
            {"state", state.state}};
  // The core runs, but with the last working configuration, not the active one.
  if (state.fallback) data["fallback"] = *state.fallback;
  if (state.memoryBytes) data["memory_bytes"] = *state.memoryBytes;
  // The core runs with GOMEMLIMIT alone, as no cgroup could hold it.
  if (state.memoryCgroupError) data["memory_cgroup_error"] = *state.memoryCgroupError;
  last.emplace(state, QuerySuccess(data));
  return last->second;
}

}  // namespace

http::Response MihomoHandler::GetStatus(http::Request&) { return stateAnswer(mihomoService.GetState()); }

std::optional<http::Response> MihomoHandler::TryGetStatus(http::Request&) {
  auto state = mihomoService.TryGetState();
  if (!state) return std::nullopt;
  return stateAnswer(*state);
}

namespace {

// One core operation in its turn, on the operations thread; the gate
// refuses it once the server shuts down.
template <class F>
net::awaitable<Result<>> coreOperation(CoreExecutors& executors, F operation) {
  co_return co_await RunBlocking(executors.operations, operation);
}

// A configuration the core's test refused is the client's to mend (400); the
// core was left as it was.
http::Response operationFailure(const Error& error) {
  if (error.Is(ErrorCode::kRejected)) return QueryFailure(400, error.Text());
  if (error.Is(ErrorCode::kClosed)) return ErrorAnswer(503, error.Text());
  return ErrorAnswer(500, error.Text());
}

}  // namespace

net::awaitable<http::Response> MihomoHandler::Start(http::Request&) {
  auto started = co_await coreOperation(*executors, [this] { return gate.Start(); });
  if (!started) co_return operationFailure(started.error());
  co_return MessageAnswer(200, "Mihomo service started");
}

net::awaitable<http::Response> MihomoHandler::Stop(http::Request&) {
  auto stopped = co_await coreOperation(*executors, [this] { return gate.Stop(true); });
  if (!stopped) co_return operationFailure(stopped.error());
  co_return MessageAnswer(200, "Mihomo service stopped");
}

net::awaitable<http::Response> MihomoHandler::Restart(http::Request&) {
  auto restarted = co_await coreOperation(*executors, [this] { return gate.Restart(); });
  if (!restarted) co_return operationFailure(restarted.error());
  co_return MessageAnswer(200, "Mihomo service restarted");
}

net::awaitable<http::Response> MihomoHandler::ProxyToMihomoAPI(http::Request& request) {
  const std::string status = co_await RunBlocking(executors->probes, [this] { return mihomoService.GetStatus(); });
  if (status != core::kStatusRunning) {
    co_return http::Response::Json(400,
                                   json{{"success", false}, {"error", core::kNotRunningText}, {"status", status}});
  }
  const auto config = appConfig.Snapshot();
  auto executor = co_await net::this_coro::executor;
  auto answer = co_await core::PassThrough(executor, config->Mihomo.APIURL, request.Param("path"),
                                           config->Mihomo.APISecret, kPassThroughBodyLimit);
  if (!answer) {
    switch (answer.error().kind) {
      case core::PassThroughFailure::kBadRequest: co_return QueryFailure(500, "Failed to create request");
      case core::PassThroughFailure::kConnect: co_return QueryFailure(503, "Failed to connect to Mihomo API");
      case core::PassThroughFailure::kRead: co_return QueryFailure(500, "Failed to read Mihomo API response");
    }
  }
  http::Response response;
  response.status = static_cast<int>(answer->status);
  response.body = std::move(answer->body);
  if (!answer->contentType.empty()) response.headers.Set("Content-Type", answer->contentType);
  co_return response;
}

net::awaitable<http::Response> MihomoHandler::GetCoreVersion(http::Request&) {
  const std::string corePath = appConfig.Snapshot()->Mihomo.CorePath;
  if (corePath.empty()) co_return QueryFailure(500, "core path not configured");
  // Named, not a temporary of the co_await: g++ 12 destroys such a
  // temporary twice when it owns memory (the path).
  auto ask = [corePath, executors = executors.get()] { return coreVersion(executors->versionMemo, corePath); };
  auto text = co_await RunBlocking(executors->version, ask);
  if (!text) {
    // The answer names the failure; the log keeps what the core said about it.
    logger::Warn("Failed to get core version: {}", text.error().Text());
    co_return QueryFailure(500, "failed to get core version: " + text.error().message);
  }
  co_return QuerySuccess(json{{"version", std::string(TrimSpace(*text))}});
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
  // Status reads a PID file and /proc, which takes microseconds: it answers
  // on the I/O thread unless a stop holds the records while it kills the core.
  http::RouteOptions status;
  status.execution = Execution::kBlocking;
  status.quick = [&handler](http::Request& request) { return handler.TryGetStatus(request); };
  group.Handle("GET", "/status", bind(&MihomoHandler::GetStatus), std::move(status));
  auto bindAsync = [&handler](net::awaitable<http::Response> (MihomoHandler::*op)(http::Request&)) {
    return [&handler, op](http::Request& request) { return (handler.*op)(request); };
  };
  group.HandleAsync("POST", "/start", bindAsync(&MihomoHandler::Start));
  group.HandleAsync("POST", "/stop", bindAsync(&MihomoHandler::Stop));
  group.HandleAsync("POST", "/restart", bindAsync(&MihomoHandler::Restart));
  group.HandleAsync("GET", "/core-version", bindAsync(&MihomoHandler::GetCoreVersion));
  group.Handle("GET", "/dashboard-info", bind(&MihomoHandler::GetDashboardInfo), Execution::kBlocking);
  group.HandleAsync("GET", "/api/*path", bindAsync(&MihomoHandler::ProxyToMihomoAPI));
}

}  // namespace qm::api
