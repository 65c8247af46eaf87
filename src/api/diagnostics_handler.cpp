#include "api/diagnostics_handler.h"

#include <ctime>
#include <filesystem>

#include "api/diagnostics_bundle.h"
#include "api/respond.h"
#include "common/fs.h"

namespace qm::api {
namespace {

using ordered_json = nlohmann::ordered_json;

// The end of each log that goes into a bundle.
constexpr size_t kLogTail = 256 << 10;
// Configurations larger than this are left out of a bundle rather than held
// whole to be masked.
constexpr size_t kConfigLimit = 8 << 20;

ordered_json checksJson(const std::vector<CheckResult>& checks) {
  ordered_json list = ordered_json::array();
  for (const auto& c : checks) {
    list.push_back({{"name", c.name}, {"status", c.status}, {"detail", c.detail}, {"hint", c.hint}});
  }
  return list;
}

// A configuration file, masked; its secrets are added to secrets.
Result<std::string> maskedFile(const std::string& path, std::vector<std::string>& secrets) {
  if (path.empty()) return std::string();
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kConfigLimit)
    return Fail("larger than 8 MiB, left out");
  auto text = ReadFile(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return MaskYamlSecrets(*text, secrets);
}

}  // namespace

DiagnosticsHandler::DiagnosticsHandler(config::ConfigStore& config, core::MihomoService& mihomoService,
                                       routing::RoutingInspector& inspector, HostPaths paths)
    : config_(config), mihomoService_(mihomoService), inspector_(inspector), paths_(std::move(paths)) {}

std::vector<CheckResult> DiagnosticsHandler::run() {
  std::unique_lock lock(mu_);
  if (running_) {
    const uint64_t seen = runs_;
    done_.wait(lock, [&] { return runs_ != seen; });
    return last_;
  }
  running_ = true;
  lock.unlock();
  CheckInputs inputs{*config_.Snapshot(), mihomoService_.CorePid(), &inspector_, paths_,
                     PrivateInterfaces,   kDiagnosticTestLimit};
  auto results = RunChecks(inputs);
  lock.lock();
  last_ = results;
  ++runs_;
  running_ = false;
  done_.notify_all();
  return results;
}

http::Response DiagnosticsHandler::GetDiagnostics(http::Request&) {
  return http::Response::Json(200, ordered_json{{"data", checksJson(run())}});
}

http::Response DiagnosticsHandler::GetBundle(http::Request&) {
  const auto settings = config_.Snapshot();
  // The configurations first: every secret they hold is then scrubbed from
  // the other entries too, logs included.
  std::vector<std::string> secrets;
  auto appConfig = maskedFile(config_.Path(), secrets);
  auto coreConfig = maskedFile(settings->Mihomo.ConfigPath, secrets);
  for (const std::string& s : {settings->Mihomo.APISecret, settings->API.PasswordHash}) {
    if (!s.empty()) secrets.push_back(s);
  }
  for (const auto& sub : settings->Subscriptions) secrets.push_back(sub.URL);
  const std::string checks = checksJson(run()).dump(2) + "\n";
  auto tables = inspector_.DumpOurs();
  auto rules = inspector_.PolicyRules();
  Result<std::string> ruleText = std::string();
  if (!rules)
    ruleText = std::unexpected(std::move(rules.error()));
  else
    for (const auto& r : *rules) *ruleText += r.text + "\n";
  auto scrubbed = [secrets](Result<std::string> text) -> Result<std::string> {
    if (!text) return std::unexpected(Error{ScrubSecrets(text.error().Text(), secrets), {}});
    return ScrubSecrets(std::move(*text), secrets);
  };
  auto tail = [scrubbed](std::string path) {
    return [scrubbed, path = std::move(path)] { return scrubbed(TailOfFile(path, kLogTail)); };
  };
  auto fixed = [scrubbed](Result<std::string> text) {
    return [scrubbed, text = std::move(text)] { return scrubbed(text); };
  };
  std::vector<files::StreamEntry> entries = {
      {"diagnostics.json", fixed(checks)},
      {"logs/quillmarsh.log", tail(settings->Logging.File)},
      {"logs/core.log", tail(settings->Mihomo.LogFile)},
      {"kernel/nftables.txt", fixed(std::move(tables))},
      {"kernel/ip-rules.txt", fixed(std::move(ruleText))},
      {"config/app.yaml", fixed(std::move(appConfig))},
      {"config/core.yaml", fixed(std::move(coreConfig))},
  };
  const std::time_t now = std::time(nullptr);
  auto source = BundleSource(std::move(entries), now);
  if (!source) return ErrorAnswer(500, "failed to create diagnostics bundle: " + source.error().Text());
  http::Response response;
  response.status = 200;
  response.source = std::move(*source);
  response.headers.Set("Content-Type", "application/gzip");
  response.headers.Set("Content-Disposition", "attachment; filename=" + BundleFileName(now));
  response.headers.Set("Cache-Control", "no-store");
  return response;
}

void RegisterDiagnosticsRoutes(http::RouteGroup v1, DiagnosticsHandler& handler) {
  using http::Execution;
  v1.Handle(
      "GET", "/diagnostics", [&handler](http::Request& r) { return handler.GetDiagnostics(r); }, Execution::kBlocking);
  v1.Handle(
      "GET", "/diagnostics/bundle", [&handler](http::Request& r) { return handler.GetBundle(r); },
      Execution::kBlocking);
}

}  // namespace qm::api
