// Installing each routing mode and removing it again, through our netlink code
// and through the standard tools doing the same work (nft -f of the same
// ruleset, ip rule and ip route), side by side: TPROXY, TUN without and with
// OpenWrt's fw4 (simulated by an inet table fw4 with its three chains), and
// REDIRECT. Runs in a network namespace of its own, with a TUN device of its
// own, so the host's firewall and routing are never touched.
//
//   sudo ./bench_routing_modes_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/log.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"
#include "routing/rtnl/route_socket.h"

// Passed to posix_spawnp so the spawned nft and ip see this process's environment, PATH included.
extern char** environ;

namespace {

using namespace qm::routing;

// The same objects our batches install, in nft's language.
constexpr const char* kTproxyRuleset = R"(table inet quillmarsh_tproxy {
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

// Both chains of the TUN table hold the same rows, prerouting testing the
// input interface and output the output interface.
std::string tunRuleset() {
  // {0} is used both as the chain name and as the hook name, and the doubled braces print as
  // literal braces; for example, chain("output", "route", "oifname") gives an output chain of type
  // route that matches oifname.
  auto chain = [](const char* name, const char* type, const char* ifname) {
    return fmt::format(
        "  chain {0} {{\n"
        "    type {1} hook {0} priority mangle;\n"
        "    {2} \"lo\" accept\n"
        "    {2} \"Meta\" accept\n"
        "    ip daddr 127.0.0.0/8 accept\n"
        "    ip daddr 10.0.0.0/8 accept\n"
        "    ip daddr 172.16.0.0/12 accept\n"
        "    ip daddr 192.168.0.0/16 accept\n"
        "    meta mark 0 meta l4proto tcp meta mark set 200 accept\n"
        "    meta mark 0 meta l4proto udp meta mark set 200 accept\n"
        "  }}\n",
        name, type, ifname);
  };
  // An ip-family table, so only IPv4 traffic goes through these chains.
  return "table ip quillmarsh_tun {\n" + chain("prerouting", "filter", "iifname") +
         chain("output", "route", "oifname") + "}\n";
}

// The seven fw4 rules, inserted at the heads of fw4's chains in our order.
constexpr const char* kFw4Rules = R"(
insert rule inet fw4 forward meta l4proto tcp oifname "Meta" counter accept comment "Quillmarsh TUN Forward Out"
insert rule inet fw4 forward meta l4proto udp oifname "Meta" counter accept comment "Quillmarsh TUN Forward Out"
insert rule inet fw4 forward meta l4proto tcp iifname "Meta" counter accept comment "Quillmarsh TUN Forward In"
insert rule inet fw4 forward meta l4proto udp iifname "Meta" counter accept comment "Quillmarsh TUN Forward In"
insert rule inet fw4 input meta l4proto tcp iifname "Meta" counter accept comment "Quillmarsh TUN Input"
insert rule inet fw4 input meta l4proto udp iifname "Meta" counter accept comment "Quillmarsh TUN Input"
insert rule inet fw4 srcnat meta nfproto ipv4 oifname "Meta" counter return comment "Quillmarsh TUN Postrouting"
)";

// Each chain already holds one rule, so the inserted rules have to go in front of existing rules.
constexpr const char* kFw4Table = R"(table inet fw4 {
  chain forward { type filter hook forward priority filter; ct state established,related accept; }
  chain input { type filter hook input priority filter; iifname "lo" accept; }
  chain srcnat { type nat hook postrouting priority srcnat; oifname "wan" masquerade; }
}
)";

// Set up as the nft-tool version of the REDIRECT mode.
constexpr const char* kRedirectRuleset = R"(table inet quillmarsh_redirect {
  chain nat_output {
    type nat hook output priority -100;
    oifname "lo" accept
    meta mark 0x100 counter return
    meta nfproto ipv4 ip daddr 127.0.0.0/8 accept
    meta nfproto ipv4 ip daddr 10.0.0.0/8 accept
    meta nfproto ipv4 ip daddr 172.16.0.0/12 accept
    meta nfproto ipv4 ip daddr 192.168.0.0/16 accept
    meta l4proto tcp counter redirect to :7891
  }
}
)";

// Set in main before any benchmark runs; writeFile and the deletion script path depend on it.
std::string gDir;

// Overwrites any earlier file of that name and returns its path for nft -f.
std::string writeFile(const std::string& name, const std::string& text) {
  std::string path = gDir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Runs a command and waits for it; a quiet one's complaints go to /dev/null.
bool spawn(const std::vector<std::string>& args, bool quiet = false) {
  // The pointers point into args, so they stay valid only while args is alive; exec takes
  // non-const char pointers, hence the cast.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error is redirected; standard output is left as it is.
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp looks nft and ip up in PATH.
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, or one that exits non-zero, counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a shell script would do to find the marked fw4 rules: list fw4 with
// handles and pick the handles of the lines that carry the marker.
std::string fw4DeletionScript() {
  // The glibc "e" flag makes the pipe close-on-exec.
  FILE* pipe = popen("nft -a list table inet fw4", "re");
  // An empty script is returned here, and nft -f then receives an empty file.
  if (!pipe) return "";
  std::string listing;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) listing.append(buf, n);
  pclose(pipe);
  std::string script, chain;
  static const std::regex chainLine(R"(^\s*chain (\S+) \{)");
  // With -a, nft ends each rule line with "# handle N", which this captures for the marked rules.
  static const std::regex markedRule(R"(Quillmarsh TUN.*# handle (\d+))");
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    std::smatch m;
    // The chain header seen most recently decides the chain; for example, a marked line with
    // handle 12 under chain input becomes "delete rule inet fw4 input handle 12".
    if (std::regex_search(line, m, chainLine)) chain = m[1];
    if (std::regex_search(line, m, markedRule)) {
      script += "delete rule inet fw4 " + chain + " handle " + m[1].str() + "\n";
    }
    // A final line without a newline is still handled, because end falls back to the listing's
    // size.
    start = end + 1;
  }
  return script;
}

// The table is always deleted first, so each benchmark starts without leftover rules from the one
// before; with present false, nothing is loaded and the call succeeds.
bool setFw4(bool present) {
  (void)spawn({"nft", "delete", "table", "inet", "fw4"}, true);  // absent the first time
  return !present || spawn({"nft", "-f", writeFile("fw4.nft", kFw4Table)});
}

// tcp and udp are passed unchanged to SetupRouting or matched by BM_Tools; fw4 decides whether the
// fw4 table exists during the run.
struct Mode {
  const char* tcp;
  const char* udp;
  bool fw4;
};

const Mode kTproxy{"tproxy", "tproxy", false};
const Mode kTun{"tun", "tun", false};
const Mode kTunFw4{"tun", "tun", true};
const Mode kRedirect{"redirect", "disable", false};

// One cycle through the orchestrator, as the supervisor runs it on start and stop.
void netlinkCycles(benchmark::State& state, const Mode& mode, nft::SocketPool* pool) {
  // The fw4 table has to be in place before the first set-up, since the TUN mode inserts its rules
  // into it.
  if (!setFw4(mode.fw4)) {
    state.SkipWithError("could not set up fw4");
    return;
  }
  TProxyService tproxy(kTproxyMark, kMihomoMark, kTproxyPort, kTproxyRouteTable, kTproxyRulePref,
                       kTproxyFwMask, pool);
  TUNService tun(kDefaultTunDevice, kTunTableId, kTunMark, pool);
  RedirectService redirect(kRedirectPort, kMihomoMark, pool);
  NftablesService service(tun, tproxy, redirect, pool);
  for (auto _ : state) {
    // Each iteration installs and then removes everything, so every cycle starts from the same
    // empty state; the first failure ends the loop.
    if (!service.SetupRouting(mode.tcp, mode.udp, "") || !service.CleanupAllRouting()) {
      state.SkipWithError("netlink cycle failed");
      break;
    }
  }
}

// The pool outlives the loop, so sockets are reused from one iteration to the next.
void BM_Netlink(benchmark::State& state, Mode mode) {
  nft::SocketPool pool;
  netlinkCycles(state, mode, &pool);
}

// Without the pool every connection closes its socket, and a close after a
// table deletion waits for the kernel's RCU grace period.
void BM_NetlinkWithoutSocketPool(benchmark::State& state) { netlinkCycles(state, kTproxy, nullptr); }

// What something else removes while the routing is watched: the time from the
// removal's commit to the moment all of it is back, with the watch's own
// limits (it waits for 50 ms of quiet first) and a budget no run exhausts.
enum class Removal { kTable, kFw4Flush, kPolicyRule };

// Each case removes something in a different way: a table delete over our own nft connection, a
// flush by the nft tool, or a rule delete over rtnetlink.
bool removeSome(Removal removal) {
  switch (removal) {
    case Removal::kTable: {
      auto conn = nft::Connection::Open();
      if (!conn) return false;
      conn->DelTable(nft::Family::kInet, kTproxyTable);
      // DelTable only queues the deletion; Flush sends and commits it.
      return conn->Flush().has_value();
    }
    case Removal::kFw4Flush:
      // Flushing empties all three fw4 chains, including the seven inserted rules.
      return spawn({"nft", "flush", "table", "inet", "fw4"});
    case Removal::kPolicyRule: {
      auto sock = rtnl::RouteSocket::Open();
      if (!sock) return false;
      // The key matches the IPv4 policy rule that TProxyService installs: preference, mark, mask
      // and table.
      auto deleted = sock->DeleteRule({AF_INET, kTproxyRulePref, kTproxyMark, kTproxyFwMask, kTproxyRouteTable});
      if (!deleted) std::fprintf(stderr, "%s\n", deleted.error().Text().c_str());
      return deleted.has_value();
    }
  }
  return false;
}

bool isBack(Removal removal, TUNService& tun) {
  switch (removal) {
    case Removal::kTable: {
      auto conn = nft::Connection::Open();
      // A connection that fails to open counts as not yet back.
      auto found = conn ? conn->HasTable(nft::Family::kInet, kTproxyTable) : qm::Result<bool>(false);
      return found && *found;
    }
    case Removal::kFw4Flush: {
      auto pieces = tun.Pieces();
      if (!pieces) return false;
      for (const auto& piece : *pieces) {
        // Only the full seven rules of kFw4Rules count as restored; a partial re-insert keeps the
        // poll going.
        if (piece.what == "our rules in fw4") return piece.count == 7;
      }
      return false;
    }
    case Removal::kPolicyRule: {
      auto sock = rtnl::RouteSocket::Open();
      auto count = sock ? sock->CountRules({AF_INET, kTproxyRulePref, kTproxyMark, kTproxyFwMask,
                                            kTproxyRouteTable})
                        : qm::Result<size_t>(0);
      // Exactly one matching rule counts, so a duplicate would not end the wait.
      return count && *count == 1;
    }
  }
  return false;
}

void BM_Restore(benchmark::State& state, Removal removal) {
  // fw4 and the TUN mode are used only for the fw4 flush case; the other two removals act on the
  // TPROXY mode.
  const bool tun = removal == Removal::kFw4Flush;
  if (!setFw4(tun)) {
    state.SkipWithError("could not set up fw4");
    return;
  }
  nft::SocketPool pool;
  TProxyService tproxy(kTproxyMark, kMihomoMark, kTproxyPort, kTproxyRouteTable, kTproxyRulePref,
                       kTproxyFwMask, &pool);
  TUNService tunService(kDefaultTunDevice, kTunTableId, kTunMark, &pool);
  RedirectService redirect(kRedirectPort, kMihomoMark, &pool);
  NftablesService service(tunService, tproxy, redirect, &pool);
  // 1u << 30 restores is far more than the 20 iterations can use up.
  service.SetWatchLimits({.restoreBudget = 1u << 30});
  if (!service.SetupRouting(tun ? "tun" : "tproxy", tun ? "tun" : "tproxy", "")) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!removeSome(removal)) {
      state.SkipWithError("removal failed");
      break;
    }
    // Taken after the removal call returns, so the interval starts from the commit.
    const auto removed = std::chrono::steady_clock::now();
    while (!isBack(removal, tunService)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The time is reported by hand because the benchmark is registered with UseManualTime; polling
    // every 200 µs adds up to about 0.2 ms.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - removed).count());
  }
  (void)service.CleanupAllRouting();
  (void)setFw4(false);
}

using Command = std::vector<std::string>;

// Stops at the first failing command and names it by its first two words.
bool runAll(benchmark::State& state, const std::vector<Command>& commands) {
  for (const auto& command : commands) {
    if (!spawn(command)) {
      state.SkipWithError(("command failed: " + command[0] + " " + command[1]).c_str());
      return false;
    }
  }
  return true;
}

void BM_Tools(benchmark::State& state, Mode mode) {
  if (!setFw4(mode.fw4)) {
    state.SkipWithError("could not set up fw4");
    return;
  }
  // The rule files are written once, before the loop, so the writing is not timed.
  const std::string tproxy = writeFile("tproxy.nft", kTproxyRuleset);
  const std::string tun = writeFile("tun.nft", tunRuleset());
  const std::string tunFw4 = writeFile("tun_fw4.nft", tunRuleset() + kFw4Rules);
  const std::string redirect = writeFile("redirect.nft", kRedirectRuleset);
  // A single iteration installs and then removes the table, the local routes and the fwmark rules,
  // for IPv4 and IPv6.
  const std::vector<Command> tproxyCycle = {
      {"nft", "-f", tproxy},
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
  // The policy rule and route go in before the nft table.
  const std::vector<Command> tunSetup = {
      {"ip", "-4", "rule", "add", "fwmark", "200", "lookup", "200", "pref", "100"},
      {"ip", "-4", "route", "add", "default", "dev", "Meta", "table", "200"},
      {"nft", "-f", mode.fw4 ? tunFw4 : tun},
  };
  // Removes the pieces in the order they were added.
  const std::vector<Command> tunCleanup = {
      {"ip", "-4", "rule", "del", "fwmark", "200", "lookup", "200", "pref", "100"},
      {"ip", "-4", "route", "del", "default", "dev", "Meta", "table", "200"},
      {"nft", "delete", "table", "ip", "quillmarsh_tun"},
  };
  const std::vector<Command> redirectCycle = {
      {"nft", "-f", redirect},
      {"nft", "delete", "table", "inet", "quillmarsh_redirect"},
  };
  const std::string deletions = gDir + "/fw4_delete.nft";
  for (auto _ : state) {
    if (std::string(mode.tcp) == "tproxy") {
      if (!runAll(state, tproxyCycle)) return;
    } else if (std::string(mode.tcp) == "redirect") {
      if (!runAll(state, redirectCycle)) return;
    } else {
      if (!runAll(state, tunSetup) || !runAll(state, tunCleanup)) return;
      if (mode.fw4) {
        // Handles are read from the live listing on every iteration, so the listing, the parsing
        // and the script write are all timed as part of the tools cycle.
        std::ofstream(deletions) << fw4DeletionScript();
        if (!runAll(state, {{"nft", "-f", deletions}})) return;
      }
    }
  }
}

// Each mode has a netlink and a tools benchmark; their names, such as "BM_Netlink/tproxy", are the
// keys main looks up for the comparison.
BENCHMARK_CAPTURE(BM_Netlink, tproxy, kTproxy)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tools, tproxy, kTproxy)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Netlink, tun, kTun)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tools, tun, kTun)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Netlink, tun_fw4, kTunFw4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tools, tun_fw4, kTunFw4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Netlink, redirect, kRedirect)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tools, redirect, kRedirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetlinkWithoutSocketPool)->Unit(benchmark::kMicrosecond);
// Iterations(20) and UseManualTime add "/iterations:20/manual_time" to the name, which is what
// main searches for, so changing either means changing that lookup too.
BENCHMARK_CAPTURE(BM_Restore, table_deleted, Removal::kTable)
    ->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Restore, fw4_flushed, Removal::kFw4Flush)
    ->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Restore, ip_rule_deleted, Removal::kPolicyRule)
    ->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
// Prints the runs as usual and keeps each benchmark's times per cycle, one
// per repetition, so the summary can take their median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs without errors are kept, leaving out aggregates; the times are in each
  // benchmark's own unit, microseconds or milliseconds.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Sorts in place and takes the upper middle for an even count; 0 means no data, and main skips
  // those.
  double Median(const std::string& name) {
    auto& values = times[name];
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  std::map<std::string, std::vector<double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Must run before any command, so every nft and ip call below acts on the new, empty namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  // Raises lo and creates the TUN device "Meta" that the rulesets and routes name.
  if (!spawn({"ip", "link", "set", "lo", "up"}) ||
      !spawn({"ip", "tuntap", "add", "dev", "Meta", "mode", "tun"}) ||
      !spawn({"ip", "link", "set", "Meta", "up"})) {
    return 1;
  }
  (void)qm::logger::Init("error", "");

  char dir[] = "/tmp/quillmarsh-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  gDir = dir;

  // Consumes the benchmark flags; with repetitions, each repetition adds one value to the
  // reporter's lists.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* name : {"tproxy.nft", "tun.nft", "tun_fw4.nft", "redirect.nft", "fw4.nft",
                           "fw4_delete.nft"}) {
    std::remove((gDir + "/" + name).c_str());
  }
  // rmdir succeeds only once every file above has been removed.
  rmdir(dir);

  for (const char* mode : {"tproxy", "tun", "tun_fw4", "redirect"}) {
    double ours = reporter.Median(std::string("BM_Netlink/") + mode);
    double tools = reporter.Median(std::string("BM_Tools/") + mode);
    // The ratio is tools over netlink; for example, 900 µs against 150 µs prints 6.0x faster.
    if (ours > 0 && tools > 0) {
      std::printf("%-9s per cycle: netlink %.0f us, nft + ip %.0f us, %.1fx faster\n", mode, ours,
                  tools, tools / ours);
    }
  }
  for (const char* removal : {"table_deleted", "fw4_flushed", "ip_rule_deleted"}) {
    // The name has to match the suffix that the registration above produces.
    double ms = reporter.Median(std::string("BM_Restore/") + removal + "/iterations:20/manual_time");
    if (ms > 0) std::printf("restore %s: back after %.1f ms\n", removal, ms);
  }
  return 0;
}
