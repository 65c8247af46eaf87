// What open log streams cost: a server with the stream routes follows one
// quiet log file for many WebSocket clients at once. Prints the server
// process's memory growth per stream, its CPU use while the file stays quiet,
// and how long an appended line takes to reach every client. The clients are
// plain sockets in this same process; they hold a few hundred bytes each in
// user memory, so the growth measured is the server's.
//
//   ./bench_api_stream_bench [streams]      (200 when not given)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "../tests/support/ws_client.h"
#include "api/stream_handler.h"
#include "config/config.h"
#include "common/log.h"
#include "core/mihomo_service.h"
#include "http/router.h"
#include "http/server.h"
#include "routing/routing_control.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultStreams = 200;
constexpr int kBacklogLines = 40;
// Long enough for some hundred polls per stream.
constexpr auto kQuietWindow = 10s;
// Streams opened and closed before the baseline, so the allocator's and the
// server's one-time growth is not charged to the streams.
constexpr int kWarmUpStreams = 20;

class NoRouting : public qm::routing::RoutingControl {
 public:
  qm::Result<> SetupRouting(const std::string&, const std::string&, const std::string&) override { return {}; }
  qm::Result<> CleanupTUNRouting() override { return {}; }
  qm::Result<> SetBypass(const qm::routing::Bypass&) override { return {}; }
  qm::routing::RoutingHealth Health() const override { return qm::routing::RoutingHealth::kOff; }
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Opens a stream and reads its whole backlog.
std::unique_ptr<qm::testing::WsClient> openStream(uint16_t port) {
  auto client = std::make_unique<qm::testing::WsClient>(port, "/api/v1/app/logs");
  if (!client->Open()) return nullptr;
  for (int i = 0; i < kBacklogLines; ++i)
    if (!client->Next()) return nullptr;
  return client;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : kDefaultStreams;
  qm::logger::ResetForTesting();
  qm::testing::TempDir dir;
  const std::string logFile = dir / "app.log";
  for (int i = 0; i < kBacklogLines; ++i)
    append(logFile, "2026/01/01 00:00:00 [INFO] A quiet line of the backlog, number " + std::to_string(i) + "\n");

  qm::config::Config config;
  config.Logging.File = logFile;
  config.Mihomo.WorkingDir = dir / "core";
  qm::config::ConfigStore store(config, dir / "app.yaml");
  NoRouting routing;
  qm::core::MihomoService service(store, routing);
  qm::api::StreamHandler handler(store, service);
  qm::http::Router router;
  qm::api::RegisterStreamRoutes(router.Group("/api/v1/mihomo"), router.Group("/api/v1/app"), handler);
  qm::http::Server server(router);
  if (auto listened = server.Listen("127.0.0.1:0"); !listened) {
    std::fprintf(stderr, "listen: %s\n", listened.error().Text().c_str());
    return 1;
  }
  server.Start([](const qm::Error& e) { std::fprintf(stderr, "server: %s\n", e.Text().c_str()); });
  const uint16_t port = server.Port();

  for (int i = 0; i < kWarmUpStreams; ++i) openStream(port);
  std::this_thread::sleep_for(1s);  // measurement settling, not synchronisation
  const long baseKiB = residentKiB();

  std::vector<std::unique_ptr<qm::testing::WsClient>> clients;
  const auto openStart = Clock::now();
  for (int i = 0; i < streams; ++i) {
    auto client = openStream(port);
    if (!client) {
      std::fprintf(stderr, "stream %d did not open\n", i);
      return 1;
    }
    clients.push_back(std::move(client));
  }
  const double openMs = std::chrono::duration<double, std::milli>(Clock::now() - openStart).count();
  std::this_thread::sleep_for(1s);
  const long openKiB = residentKiB();

  const double cpuBefore = cpuSeconds();
  const auto quietStart = Clock::now();
  std::this_thread::sleep_for(kQuietWindow);
  const double quietSeconds = std::chrono::duration<double>(Clock::now() - quietStart).count();
  const double cpuQuiet = cpuSeconds() - cpuBefore;

  const auto appended = Clock::now();
  append(logFile, "a line that every stream must show\n");
  double slowestMs = 0;
  for (auto& client : clients) {
    auto line = client->Next(2s);
    if (!line) {
      std::fprintf(stderr, "a stream missed the appended line\n");
      return 1;
    }
    slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - appended).count());
  }

  std::printf("streams                      %d\n", streams);
  std::printf("opening all (with backlog)   %.1f ms\n", openMs);
  std::printf("resident memory before       %ld KiB\n", baseKiB);
  std::printf("resident memory with streams %ld KiB\n", openKiB);
  std::printf("growth per stream            %.1f KiB\n", static_cast<double>(openKiB - baseKiB) / streams);
  std::printf("CPU while quiet              %.2f%% of one core (%.3f s in %.1f s)\n",
              100.0 * cpuQuiet / quietSeconds, cpuQuiet, quietSeconds);
  std::printf("appended line at all clients %.1f ms (poll period 500 ms)\n", slowestMs);

  clients.clear();
  (void)server.Shutdown(1s);
  return 0;
}
