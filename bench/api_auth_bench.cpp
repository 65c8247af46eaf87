// Memory of a burst of wrong sign-ins: each password check takes 32 MiB of
// Argon2id memory, so the resident size after the burst must come back to
// about the idle figure, however many attempts arrive at once.
//
//   build/bench_api_auth --benchmark_counters_tabular=true
//
// Counters: idle_mib (resident before), peak_mib (highest seen during the
// burst), after_mib (resident once the burst ended), checks (wrong answers,
// each one hash) and refused (throttled or busy, no hash).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "api/auth_service.h"
#include "config/config.h"

namespace {

using namespace qm;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_WrongSignInBurst(benchmark::State& state) {
  const int attempts = static_cast<int>(state.range(0));
  testing::TempDir dir;
  config::Config config;
  config.API.PasswordHash = *api::HashPassword("correct horse battery");
  config::ConfigStore store(config, dir / "app.yaml");
  double idle = 0, peak = 0, after = 0;
  int checks = 0, refused = 0;
  for (auto _ : state) {
    api::AuthService auth(store);
    ::malloc_trim(0);
    idle = residentMiB();
    std::atomic<bool> running{true};
    std::atomic<int> wrong{0}, throttled{0};
    std::thread sampler([&] {
      while (running) {
        peak = std::max(peak, residentMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < attempts; ++i) {
      // Half from one client, half from rotating addresses.
      const std::string address = i % 2 ? "192.0.2.1" : "198.51.100." + std::to_string(i);
      clients.emplace_back([&, address] {
        auto outcome = auth.Login("wrong password", address).outcome;
        (outcome == api::AuthService::LoginOutcome::kWrongPassword ? wrong : throttled)++;
      });
    }
    for (auto& c : clients) c.join();
    running = false;
    sampler.join();
    after = residentMiB();
    checks = wrong;
    refused = throttled;
  }
  state.counters["idle_mib"] = idle;
  state.counters["peak_mib"] = peak;
  state.counters["after_mib"] = after;
  state.counters["checks"] = checks;
  state.counters["refused"] = refused;
}
BENCHMARK(BM_WrongSignInBurst)->Arg(40)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
