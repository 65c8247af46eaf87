// How long the LAN stays diverted to a dead core: the time from a kill -9 of
// the core to the moment its TPROXY table and policy routing are gone, with
// the real supervisor, the real routing code and the core test double. Runs
// in a network namespace of its own, so the host's firewall is never touched.
//
//   sudo ./bench_core_crash_bench [kills] [path of mihomo_double]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "core/mihomo_service.h"
#include "core/pid_file.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Passes every call on and notes when each clean-up has finished.
class TimedRouting : public routing::RoutingControl {
 public:
  // Holds only a reference to inner, so inner must outlive this wrapper; in main the
  // NftablesService is declared before it.
  explicit TimedRouting(routing::RoutingControl& inner) : inner_(inner) {}
  // The inner call runs before the lock is taken, so a slow set-up never blocks a waiter; the
  // count rises after every call, whatever the result.
  Result<> SetupRouting(const std::string& tcp, const std::string& udp, const std::string& dev) override {
    auto done = inner_.SetupRouting(tcp, udp, dev);
    std::lock_guard lock(mu_);
    ++setups_;
    changed_.notify_all();
    return done;
  }
  // The time is taken after the inner clean-up returns, so each entry marks when the removal
  // ended, which is the end point the benchmark measures.
  Result<> CleanupTUNRouting() override {
    auto done = inner_.CleanupTUNRouting();
    std::lock_guard lock(mu_);
    cleanups_.push_back(Clock::now());
    changed_.notify_all();
    return done;
  }
  // Neither call is recorded; both pass straight through.
  Result<> SetBypass(const routing::Bypass& bypass) override { return inner_.SetBypass(bypass); }
  routing::RoutingHealth Health() const override { return inner_.Health(); }
  // Waits until more than count clean-ups have finished; the time of the next one.
  std::optional<Clock::time_point> awaitCleanup(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Returns nullopt when the limit passes first; for example, with count 3 it waits until a
    // fourth entry exists and returns cleanups_[3].
    if (!changed_.wait_for(lock, limit, [&] { return cleanups_.size() > count; })) return std::nullopt;
    return cleanups_[count];
  }
  // count is a running total since construction; main passes i + 1, so the first pass waits for
  // the initial start and each later pass waits for the restart after the previous kill.
  bool awaitSetups(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return setups_ >= count; });
  }
  // Read just before a kill so that awaitCleanup picks the clean-up caused by that kill and not an
  // earlier one.
  size_t cleanups() {
    std::lock_guard lock(mu_);
    return cleanups_.size();
  }

 private:
  routing::RoutingControl& inner_;
  std::mutex mu_;
  // Shared by both kinds of waiter, which is why every change wakes all of them and each re-checks
  // its own predicate.
  std::condition_variable changed_;
  int setups_ = 0;                        // guarded by mu_
  std::vector<Clock::time_point> cleanups_;  // guarded by mu_
};

// Binding to port 0 lets the kernel choose a port, which is read back before the socket closes; it
// runs after unshare, so the port is on the namespace's own loopback.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The exit status is 0 only when nft can list the table; its output is thrown away.
bool tproxyTableExists() { return std::system("nft list table inet quillmarsh_tproxy >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 kills, so the loop never runs and the empty result exits with
  // 1.
  const int kills = argc > 1 ? std::atoi(argv[1]) : 20;
  // By default the double is looked for two levels above the running binary's directory.
  const std::string core = argc > 2 ? argv[2]
                                    : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                                       "mihomo_double")
                                          .string();
  // Must come before anything touches the network; the new namespace starts with lo down, so the
  // next step brings it up for the loopback controller.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) return 1;
  (void)logger::Init("error", "");

  // mkdtemp fills in the X's inside pattern itself.
  char pattern[] = "/tmp/qm-crash-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::ofstream(dir + "/config.yaml") << "external-controller: 127.0.0.1:" << freePort() << "\nsecret: \"\"\n";
  config::Config c;
  c.Mihomo.CorePath = core;
  c.Mihomo.ConfigPath = dir + "/config.yaml";
  c.Mihomo.WorkingDir = dir;
  c.Mihomo.LogFile = dir + "/core.log";
  c.Mihomo.Routing.TCP = "tproxy";
  c.Mihomo.Routing.UDP = "tproxy";
  config::ConfigStore store(c, dir + "/app.yaml");

  // One pool is handed to the three mode services and the orchestrator, so they share netlink
  // sockets.
  routing::nft::SocketPool pool;
  routing::TUNService tun(routing::kDefaultTunDevice, routing::kTunTableId, routing::kTunMark, &pool);
  routing::TProxyService tproxy(routing::kTproxyMark, routing::kMihomoMark, routing::kTproxyPort,
                                routing::kTproxyRouteTable, routing::kTproxyRulePref, routing::kTproxyFwMask, &pool);
  routing::RedirectService redirect(routing::kRedirectPort, routing::kMihomoMark, &pool);
  routing::NftablesService nftables(tun, tproxy, redirect, &pool);
  // The supervisor is given this wrapper and not nftables itself, so every set-up and clean-up it
  // triggers is counted and timed.
  TimedRouting timed(nftables);
  // Restarts come quickly and never run out, so one run measures many deaths.
  core::MihomoService service(store, timed, {.firstBackoff = 100ms, .maxBackoff = 100ms, .crashBudget = 1000000});

  if (auto started = service.Start(); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < kills; ++i) {
    // Killing only begins once the restart's set-up has been counted and the table is really
    // present; otherwise there would be nothing to time.
    if (!timed.awaitSetups(i + 1, 15s) || !tproxyTableExists()) {
      std::fprintf(stderr, "the core did not come back with its routing\n");
      break;
    }
    // A missing or unreadable pid file gives an empty string, which fails to parse and ends the
    // run.
    auto pid = core::parsePid(ReadFile(core::pidFilePath(dir)).value_or(""));
    if (!pid) break;
    const size_t before = timed.cleanups();
    // Taken before the signal, so each sample covers delivery, the supervisor noticing the exit
    // and the full clean-up.
    const auto killed = Clock::now();
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    auto removed = timed.awaitCleanup(before, 5s);
    if (!removed) {
      std::fprintf(stderr, "the routing was not removed\n");
      break;
    }
    // This only warns; the sample is still kept.
    if (tproxyTableExists()) std::fprintf(stderr, "the table is still there after the clean-up\n");
    ms.push_back(std::chrono::duration<double, std::milli>(*removed - killed).count());
  }
  (void)service.Stop(true);
  std::filesystem::remove_all(dir);
  // Without at least one sample there is nothing to summarise.
  if (ms.empty()) return 1;
  // With 20 samples the median is ms[10] and p95 is ms[min(19, 20 * 95 / 100)] = ms[19]; with a
  // single sample every index is 0.
  std::sort(ms.begin(), ms.end());
  fmt::print("core death to routing removed, {} kills: min {:.2f} ms, median {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms\n",
             ms.size(), ms.front(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back());
  return 0;
}
