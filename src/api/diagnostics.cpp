#include "api/diagnostics.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/http_fetch.h"
#include "common/strings.h"
#include "core/config_guard.h"
#include "files/core_files.h"
#include "core/core_process.h"
#include "routing/constants.h"

namespace qm::api {
namespace {

// The controller's /version answer is a short JSON object.
constexpr size_t kVersionBodyLimit = 4096;

bool ours(std::string_view table) { return table.starts_with(routing::kOwnPrefix); }

// The kernel's view, or the check's answer when it cannot be read.
using Tables = std::vector<routing::TableReport>;
std::expected<Tables, CheckResult> readTables(const CheckInputs& in, std::string_view name) {
  if (!in.inspector) return std::unexpected(MakeCheck(name, kCheckWarn, "the firewall cannot be read here"));
  auto tables = in.inspector->Tables();
  if (!tables) {
    return std::unexpected(MakeCheck(name, kCheckWarn, "cannot list the nftables tables: " + tables.error().Text(),
                                     "the server needs CAP_NET_ADMIN to read the firewall"));
  }
  return std::move(*tables);
}

const routing::TableReport* findTable(const Tables& tables, std::string_view name) {
  auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.name == name; });
  return it == tables.end() ? nullptr : &*it;
}

// The tables and ip rules the configured modes install.
struct Expected {
  std::vector<std::string_view> tables;
  std::vector<routing::PolicyRuleReport> rules;
};

Expected expectedRouting(const config::Config& c) {
  Expected e;
  if (UsesMode(c, routing::kModeTproxy)) {
    e.tables.push_back(routing::kTproxyTable);
    for (int family : {AF_INET, AF_INET6}) {
      e.rules.push_back({family,
                         routing::kTproxyRulePref,
                         routing::kTproxyMark,
                         routing::kTproxyFwMask,
                         routing::kTproxyRouteTable,
                         {}});
    }
  }
  if (UsesMode(c, routing::kModeTun)) {
    e.tables.push_back(routing::kTunTable);
    e.rules.push_back(
        {AF_INET, routing::kTunRulePref, routing::kTunMark, routing::kTunFwMask, routing::kTunTableId, {}});
  }
  if (c.Mihomo.Routing.TCP == routing::kModeRedirect) e.tables.push_back(routing::kRedirectTable);
  return e;
}

bool sameRule(const routing::PolicyRuleReport& a, const routing::PolicyRuleReport& b) {
  return a.family == b.family && a.priority == b.priority && a.fwmark == b.fwmark && a.table == b.table;
}

bool ourRule(const routing::PolicyRuleReport& r) {
  return (r.priority == routing::kTproxyRulePref && r.table == routing::kTproxyRouteTable) ||
         (r.priority == routing::kTunRulePref && r.table == routing::kTunTableId);
}

std::string describeRule(const routing::PolicyRuleReport& r) {
  return fmt::format("ip{} rule fwmark {:#x} lookup {}", r.family == AF_INET6 ? " -6" : "", r.fwmark, r.table);
}

}  // namespace

CheckResult MakeCheck(std::string_view name, std::string_view status, std::string detail, std::string hint) {
  return {std::string(name), std::string(status), std::move(detail), std::move(hint)};
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

bool UsesMode(const config::Config& c, std::string_view mode) {
  return c.Mihomo.Routing.TCP == mode || c.Mihomo.Routing.UDP == mode;
}

bool AnyMode(const config::Config& c) {
  return UsesMode(c, routing::kModeTproxy) || UsesMode(c, routing::kModeTun) || UsesMode(c, routing::kModeRedirect);
}

CheckResult CheckFw4(const CheckInputs& in) {
  constexpr std::string_view kName = "fw4";
  auto tables = readTables(in, kName);
  if (!tables) return std::move(tables.error());
  const auto* fw4 = findTable(*tables, routing::kFw4Table);
  if (!fw4) return MakeCheck(kName, kCheckOk, "fw4 is not present; TUN mode uses its own table");
  const bool wanted = in.corePid && UsesMode(in.config, routing::kModeTun);
  if (wanted && fw4->markedRules == 0) {
    return MakeCheck(kName, kCheckFail, "fw4 is present but our TUN rules are not in its chains",
                     "restart the core to install them; fw4 drops the TUN device's traffic without them");
  }
  if (!wanted && fw4->markedRules > 0) {
    return MakeCheck(kName, kCheckWarn, fmt::format("fw4 holds {} rules of ours that nothing needs", fw4->markedRules),
                     "start and stop the core once to remove them, or run `fw4 reload`");
  }
  if (wanted) return MakeCheck(kName, kCheckOk, fmt::format("fw4 is present with our {} TUN rules", fw4->markedRules));
  return MakeCheck(kName, kCheckOk, "fw4 is present; TUN mode is not in use");
}

CheckResult CheckOurTables(const CheckInputs& in) {
  constexpr std::string_view kName = "routing_tables";
  auto tables = readTables(in, kName);
  if (!tables) return std::move(tables.error());
  auto rules = in.inspector->PolicyRules();
  if (!rules) return MakeCheck(kName, kCheckWarn, "cannot list the ip rules: " + rules.error().Text());
  if (in.corePid) {
    const Expected expected = expectedRouting(in.config);
    std::vector<std::string> missing;
    for (auto table : expected.tables) {
      if (!findTable(*tables, table)) missing.push_back("table " + std::string(table));
    }
    for (const auto& want : expected.rules) {
      if (std::none_of(rules->begin(), rules->end(), [&](const auto& r) { return sameRule(r, want); }))
        missing.push_back(describeRule(want));
    }
    if (!missing.empty()) {
      return MakeCheck(kName, kCheckFail, "the core runs but this routing is missing: " + JoinNames(missing),
                       "restart the core; if it stays missing, the server log says why the set-up failed");
    }
    if (expected.tables.empty()) return MakeCheck(kName, kCheckOk, "the core runs; no routing mode is configured");
    return MakeCheck(kName, kCheckOk, "the core runs with its routing in place");
  }
  std::vector<std::string> left;
  for (const auto& t : *tables) {
    if (ours(t.name)) left.push_back("table " + t.name);
  }
  for (const auto& r : *rules) {
    if (ourRule(r)) left.push_back(describeRule(r));
  }
  if (!left.empty()) {
    return MakeCheck(kName, kCheckWarn, "the core is stopped but routing of ours is left: " + JoinNames(left),
                     "start and stop the core once to remove it; meanwhile LAN traffic may go nowhere");
  }
  return MakeCheck(kName, kCheckOk, "the core is stopped and no routing of ours is left");
}

CheckResult CheckForeignDiversion(const CheckInputs& in) {
  constexpr std::string_view kName = "foreign_diversion";
  auto tables = readTables(in, kName);
  if (!tables) return std::move(tables.error());
  std::vector<std::string> found;
  for (const auto& t : *tables) {
    if (ours(t.name)) continue;
    std::vector<std::string> kinds;
    for (const auto& expr : t.diverting) {
      // fw4's own redirects and DNAT are the owner's port forwards.
      if (t.name == routing::kFw4Table && expr != "tproxy") continue;
      kinds.push_back(expr);
    }
    if (!kinds.empty()) found.push_back(fmt::format("{} {} ({})", t.family, t.name, JoinNames(kinds)));
  }
  if (found.empty()) return MakeCheck(kName, kCheckOk, "no other table diverts traffic");
  return MakeCheck(kName, kCheckWarn, "other tables divert traffic: " + JoinNames(found),
                   "a second proxy (another Clash or Mihomo manager, v2ray, a PassWall) fights over the same "
                   "packets: stop it, or remove its tables");
}

CheckResult CheckCoreVersion(const CheckInputs& in) {
  constexpr std::string_view kName = "core_version";
  const std::string& core = in.config.Mihomo.CorePath;
  auto text = core::runForOutput(core, {"-v"}, kVersionLimit);
  if (!text) {
    return MakeCheck(kName, kCheckFail, "cannot run " + core + ": " + text.error().Text(),
                     "install the Mihomo core or set mihomo.core_path to it");
  }
  std::string_view first = TrimSpace(*text);
  first = first.substr(0, first.find('\n'));
  return MakeCheck(kName, kCheckOk, std::string(first));
}

CheckResult CheckConfigTest(const CheckInputs& in) {
  constexpr std::string_view kName = "config_test";
  const auto& m = in.config.Mihomo;
  if (files::LookUp(m.ConfigPath) == files::Presence::kMissing) {
    return MakeCheck(kName, kCheckFail, "the active configuration " + m.ConfigPath + " does not exist",
                     "choose an active configuration in the manager");
  }
  // Turned off for cores that have no test of their own: running it would
  // only report that.
  if (!m.TestBeforeApply) {
    return MakeCheck(kName, kCheckWarn, "the core's configuration test is turned off",
                     "turn mihomo.test_before_apply on unless the core has no -t");
  }
  auto tested = core::testCoreConfig(m.CorePath, m.WorkingDir, m.ConfigPath, in.testLimit);
  if (tested) return MakeCheck(kName, kCheckOk, "the core accepts " + m.ConfigPath);
  if (tested.error().Code() == ErrorCode::kRejected) {
    return MakeCheck(kName, kCheckFail, tested.error().Text(), "fix the configuration in the manager's editor");
  }
  return MakeCheck(kName, kCheckWarn, tested.error().Text(), "check mihomo.core_path");
}

CheckResult CheckController(const CheckInputs& in) {
  constexpr std::string_view kName = "controller";
  if (!in.corePid) return MakeCheck(kName, kCheckWarn, "the core is not running", "start the core");
  const auto& m = in.config.Mihomo;
  FetchRequest request;
  request.url = m.APIURL + "/version";
  if (!m.APISecret.empty()) request.headers.push_back("Authorization: Bearer " + m.APISecret);
  request.timeout = kControllerLimit;
  request.followRedirects = false;
  request.bodyLimit = kVersionBodyLimit;
  request.truncateBody = true;
  auto answer = HttpGet(request);
  if (!answer) {
    return MakeCheck(kName, kCheckFail, "no answer from " + m.APIURL + ": " + answer.error().Text(),
                     "check external-controller in the core's configuration");
  }
  if (answer->status == 401 || answer->status == 403) {
    return MakeCheck(kName, kCheckFail, fmt::format("{} refused our secret ({})", m.APIURL, answer->status),
                     "the secret in the core's configuration and mihomo.api_secret differ: restart the server");
  }
  if (answer->status != 200) {
    return MakeCheck(kName, kCheckWarn, fmt::format("{} answered {}", m.APIURL, answer->status));
  }
  return MakeCheck(kName, kCheckOk, m.APIURL + " answers");
}

std::vector<CheckResult> RunChecks(const CheckInputs& inputs) {
  using Check = CheckResult (*)(const CheckInputs&);
  static constexpr std::array<Check, 14> kChecks = {
      CheckKernelFeatures, CheckForwarding,       CheckRpFilter, CheckSrcValidMark, CheckFw4,
      CheckOurTables,      CheckForeignDiversion, CheckDnsPort,  CheckCoreVersion,  CheckConfigTest,
      CheckMemory,         CheckDiskSpace,        CheckClock,    CheckController};
  std::vector<CheckResult> results(kChecks.size());
  {
    // Each check is bounded on its own; together they take as long as the slowest.
    std::vector<std::jthread> running;
    for (size_t i = 0; i < kChecks.size(); ++i) {
      running.emplace_back([&, i] { results[i] = kChecks[i](inputs); });
    }
  }
  return results;
}

std::vector<std::string> PrivateInterfaces() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    for (const auto& net : routing::kLocalIpv4Networks) {
      if ((ip & net.mask) == net.network) names.insert(a->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return {names.begin(), names.end()};
}

}  // namespace qm::api
