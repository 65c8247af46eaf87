// Installing TPROXY mode (nftables batch plus policy routing) and removing it
// again, through our netlink code and through the standard tools doing the same
// work (nft -f of the same ruleset, ip rule and ip route). Runs in a network
// namespace of its own, so the host's firewall and routing are never touched.
//
//   sudo ./bench_routing_tproxy_bench

#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"

// Declared here for posix_spawnp in spawn, so each child gets this process's environment,
// including the PATH that is used to find nft and ip.
extern char** environ;

namespace {

using namespace qm::routing;

// The same objects our batch installs, in nft's language.
constexpr const char* kRuleset = R"(table inet quillmarsh_tproxy {
  set reserved_ip { type ipv4_addr; flags interval; elements = {
    0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12,
    192.0.0.0/24, 192.0.2.0/24, 192.88.99.0/24, 192.168.0.0/16, 198.18.0.0/15,
    198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/3 } }
  set reserved_ip6 { type ipv6_addr; flags interval; elements = {
    ::/127, ::ffff:0:0/96, 64:ff9b::/96, 64:ff9b:1::/48, 100::/64, 2001::/32, 2001:20::/28,
    2001:db8::/32, 2002::/16, 5f00::/16, fc00::/7, fe80::/10, ff00::/8 } }
  chain mangle_prerouting {
    type filter hook prerouting priority mangle;
    meta l4proto udp udp dport 443 reject with icmpx host-unreachable
    meta mark 0x100 return
    iifname "lo" meta l4proto tcp meta mark & 0xff == 0x80 tproxy to :7894 counter accept
    iifname "lo" meta l4proto udp meta mark & 0xff == 0x80 tproxy to :7894 counter accept
    ct direction reply counter return
    fib daddr type { local, broadcast, anycast, multicast } counter return
    meta nfproto ipv4 ip daddr @reserved_ip counter return
    meta nfproto ipv6 ip6 daddr @reserved_ip6 counter return
    meta l4proto tcp counter meta mark set 0x80 tproxy to :7894 accept
    meta l4proto udp counter meta mark set 0x80 tproxy to :7894 accept
  }
  chain mangle_output {
    type route hook output priority mangle;
    meta l4proto udp udp dport 443 reject with icmpx host-unreachable
    meta mark 0x100 return
    ct direction reply counter return
    fib daddr type { local, broadcast, anycast, multicast } counter return
    meta nfproto ipv4 ip daddr @reserved_ip counter return
    meta nfproto ipv6 ip6 daddr @reserved_ip6 counter return
    meta l4proto tcp counter meta mark set 0x80 accept
    meta l4proto udp counter meta mark set 0x80 accept
  }
}
)";

// Set in main to a temporary file holding kRuleset before any benchmark runs;
// BM_ToolsSetupAndCleanup passes it to nft -f.
std::string gRulesetPath;

// Runs args[0] looked up through PATH with args as its argv, then waits for it. Returns true only
// when the child exits normally with status 0. A failed spawn, a nonzero exit or a child ended by
// a signal gives false. args must not be empty.
bool spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes char* const[], hence the const_cast. The pointers stay valid because the
  // caller's strings outlive the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One cycle through the orchestrator, as the supervisor runs it on start and stop.
void netlinkCycles(benchmark::State& state, nft::SocketPool* pool) {
  // The services are built once, outside the timed loop, so each iteration times only setup plus
  // cleanup. All of them share the same pool, or none when pool is nullptr.
  TProxyService tproxy(kTproxyMark, kMihomoMark, kTproxyPort, kTproxyRouteTable, kTproxyRulePref,
                       kTproxyFwMask, pool);
  TUNService tun(kDefaultTunDevice, kTunTableId, kTunMark, pool);
  RedirectService redirect(kRedirectPort, kMihomoMark, pool);
  NftablesService service(tun, tproxy, redirect, pool);
  // Each iteration installs the routing and removes it again, so every iteration starts from the
  // same empty state. The first failure marks the run as errored and stops it, so no later
  // iteration runs on a half-installed ruleset.
  for (auto _ : state) {
    if (!service.SetupRouting("tproxy", "tproxy", "") || !service.CleanupAllRouting()) {
      state.SkipWithError("netlink cycle failed");
      break;
    }
  }
}

// The pool lives for the whole run, so its sockets are reused from one iteration to the next.
void BM_NetlinkSetupAndCleanup(benchmark::State& state) {
  nft::SocketPool pool;
  netlinkCycles(state, &pool);
}

// Without the pool every connection closes its socket, and a close after a
// table deletion waits for the kernel's RCU grace period.
void BM_NetlinkWithoutSocketPool(benchmark::State& state) { netlinkCycles(state, nullptr); }

// The same cycle as separate processes: load the ruleset, then a local default route and a fwmark
// rule for each family, then undo it all. The route uses replace, while the rule is added and
// deleted once per cycle, so a repeated cycle finds the same starting state.
void BM_ToolsSetupAndCleanup(benchmark::State& state) {
  const std::vector<std::vector<std::string>> cycle = {
      {"nft", "-f", gRulesetPath},
      {"ip", "-4", "route", "replace", "local", "default", "dev", "lo", "table", "80"},
      {"ip", "-4", "rule", "add", "fwmark", "0x80/0xff", "lookup", "80", "pref", "1024"},
      {"ip", "-6", "route", "replace", "local", "default", "dev", "lo", "table", "80"},
      {"ip", "-6", "rule", "add", "fwmark", "0x80/0xff", "lookup", "80", "pref", "1024"},
      {"nft", "delete", "table", "inet", "quillmarsh_tproxy"},
      {"ip", "-4", "rule", "del", "fwmark", "0x80/0xff", "lookup", "80", "pref", "1024"},
      {"ip", "-6", "rule", "del", "fwmark", "0x80/0xff", "lookup", "80", "pref", "1024"},
      {"ip", "-4", "route", "flush", "table", "80"},
      {"ip", "-6", "route", "flush", "table", "80"},
  };
  for (auto _ : state) {
    for (const auto& command : cycle) {
      if (!spawn(command)) {
        // Names only the first two words of the failed command, for example "command failed: ip
        // -4". The return ends this benchmark's run.
        state.SkipWithError(("command failed: " + command[0] + " " + command[1]).c_str());
        return;
      }
    }
  }
}

// All three report in microseconds, which is the unit of the summary line printed in main.
BENCHMARK(BM_NetlinkSetupAndCleanup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetlinkWithoutSocketPool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolsSetupAndCleanup)->Unit(benchmark::kMicrosecond);

// Prints the runs as usual and remembers each one's time per cycle.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by benchmark name, with the real time of one iteration in the run's unit. A later run
    // of the same name overwrites an earlier one.
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Entered before any nft or ip call, so every change lands in a namespace of its own. Creating
  // one needs root.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  // A fresh namespace's loopback starts down, and both the routes and the tproxy rules name lo.
  if (!spawn({"ip", "link", "set", "lo", "up"})) return 1;
  (void)qm::logger::Init("error", "");

  char path[] = "/tmp/quillmarsh-bench-XXXXXX";
  // mkstemp replaces the XXXXXX in path and creates the file. Its descriptor is closed because the
  // ofstream below reopens the file by name.
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  gRulesetPath = path;
  std::ofstream(gRulesetPath) << kRuleset;

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Removed only after every benchmark has run, since the tools benchmark reads it on each cycle.
  std::remove(path);

  // operator[] yields 0 for a benchmark that did not run, for example one left out by a filter,
  // and the check below then skips the summary. With ours 500 and tools 20000, it prints "40.0x
  // faster".
  double ours = reporter.times["BM_NetlinkSetupAndCleanup"];
  double tools = reporter.times["BM_ToolsSetupAndCleanup"];
  if (ours > 0 && tools > 0) {
    std::printf("per cycle: netlink %.0f us, nft + ip %.0f us, %.1fx faster\n", ours, tools,
                tools / ours);
  }
  return 0;
}
