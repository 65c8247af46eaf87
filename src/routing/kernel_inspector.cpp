/*
 * Reports on the whole nftables ruleset and on the ip rules. Tables walks every table, counts the
 * rules that carry the TUN marker and notes which diverting expressions the other rules use.
 * PolicyRules lists the IPv4 and then the IPv6 ip rules, each with a readable line. DumpOurs
 * prints our tables in full and, from the other tables, only the marked rules. Each call opens its
 * own connection or socket and stops at the first error, so it returns nothing partial.
 */
#include "routing/kernel_inspector.h"

#include <fmt/format.h>
#include <linux/netfilter.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "routing/constants.h"
#include "routing/nft/connection.h"
#include "routing/rtnl/route_socket.h"

namespace qm::routing {
namespace {

// The expressions that send a packet somewhere other than where it was going.
constexpr std::array<std::string_view, 3> kDivertingExpressions = {"tproxy", "redir", "dnat"};

std::string familyName(nft::Family family) {
  // The raw number is compared with the kernel's NFPROTO values, so a family this switch does not
  // name still prints as "family N" with its number.
  switch (static_cast<int>(family)) {
    case NFPROTO_INET:
      return "inet";
    case NFPROTO_IPV4:
      return "ip";
    case NFPROTO_ARP:
      return "arp";
    case NFPROTO_NETDEV:
      return "netdev";
    case NFPROTO_BRIDGE:
      return "bridge";
    case NFPROTO_IPV6:
      return "ip6";
    default:
      return fmt::format("family {}", static_cast<int>(family));
  }
}

// Ownership is judged by the name prefix alone, so any table whose name starts with quillmarsh_
// counts as ours.
bool ours(std::string_view table) { return table.starts_with(kOwnPrefix); }
// The search looks for the shared text anywhere in the user data, so each of the four TUN markers
// matches.
bool marked(const nft::RuleInfo& rule) { return rule.userData.find(kTunFw4Marker) != std::string::npos; }

// Each listed expression is recorded once per table, in the order it is first seen. For example,
// rules using tproxy, then dnat, then tproxy again give {"tproxy", "dnat"}.
void noteDiverting(TableReport& report, const nft::RuleInfo& rule) {
  for (const auto& expr : rule.expressions) {
    if (std::find(kDivertingExpressions.begin(), kDivertingExpressions.end(), expr) == kDivertingExpressions.end())
      continue;
    if (std::find(report.diverting.begin(), report.diverting.end(), expr) == report.diverting.end())
      report.diverting.push_back(expr);
  }
}

// The rules of every chain of a table, chain by chain.
using ChainRules = std::vector<std::pair<nft::ChainInfo, std::vector<nft::RuleInfo>>>;

// Lists the chains and then the rules of each one; the first listing that fails ends the call with
// its error.
Result<ChainRules> tableRules(nft::Connection& conn, const nft::TableInfo& table) {
  auto chains = conn.ListChains(table.family, table.name);
  if (!chains) return std::unexpected(std::move(chains.error()));
  ChainRules out;
  for (auto& chain : *chains) {
    auto rules = conn.ListRules(chain);
    if (!rules) return std::unexpected(std::move(rules.error()));
    out.emplace_back(std::move(chain), std::move(*rules));
  }
  return out;
}

// libnftnl writes a rule's expressions one to a line.
std::string indented(std::string_view text) {
  // Indents each non-empty line by four spaces and ends it with a newline, and drops empty lines.
  // For example, "a\n\nb" becomes "    a\n    b\n".
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out += fmt::format("    {}\n", text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Example: priority 1024, fwmark 0x80, fwmask 0xff and table 80 give "1024: from all fwmark
// 0x80/0xff lookup 80". A rule with mark 0 shows only "from all", whatever its mask.
std::string ruleLine(const PolicyRuleReport& r) {
  std::string line = fmt::format("{}: ", r.priority);
  if (r.fwmark != 0)
    line += fmt::format("from all fwmark {:#x}/{:#x} ", r.fwmark, r.fwmask);
  else
    line += "from all ";
  return line + fmt::format("lookup {}", r.table);
}

}  // namespace

Result<std::vector<TableReport>> KernelInspector::Tables() {
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tables = conn->ListTables();
  if (!tables) return std::unexpected(std::move(tables.error()));
  std::vector<TableReport> reports;
  for (const auto& table : *tables) {
    auto chains = tableRules(*conn, table);
    if (!chains) return std::unexpected(std::move(chains.error()));
    // Each report starts with no diverting expressions and zero marked rules.
    TableReport report{familyName(table.family), table.name, {}, 0};
    for (const auto& [chain, rules] : *chains) {
      for (const auto& rule : rules) {
        // A marked rule is counted and not checked for diversion. Rules in our own tables carry no
        // marker, so their tproxy, redir or dnat still show up under diverting.
        if (marked(rule))
          ++report.markedRules;
        else
          noteDiverting(report, rule);
      }
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

Result<std::vector<PolicyRuleReport>> KernelInspector::PolicyRules() {
  auto sock = rtnl::RouteSocket::Open();
  if (!sock) return std::unexpected(std::move(sock.error()));
  std::vector<PolicyRuleReport> out;
  // An error while listing the IPv6 rules discards the IPv4 reports already gathered.
  for (int family : {AF_INET, AF_INET6}) {
    auto rules = sock->ListRules(family);
    if (!rules) return std::unexpected(std::move(rules.error()));
    for (const auto& r : *rules) {
      PolicyRuleReport report{r.family, r.priority, r.fwmark, r.fwmask, r.table, {}};
      report.text = (family == AF_INET6 ? "ipv6 " : "ipv4 ") + ruleLine(report);
      out.push_back(std::move(report));
    }
  }
  return out;
}

Result<std::string> KernelInspector::DumpOurs() {
  auto conn = nft::Connection::Open(pool_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tables = conn->ListTables();
  if (!tables) return std::unexpected(std::move(tables.error()));
  std::string out;
  for (const auto& table : *tables) {
    auto chains = tableRules(*conn, table);
    if (!chains) return std::unexpected(std::move(chains.error()));
    // A whole table prints every chain, even an empty one. Other tables print a chain only when it
    // holds a marked rule, and print the table only when some chain did.
    const bool whole = ours(table.name);
    std::string section;
    for (const auto& [chain, rules] : *chains) {
      std::string lines;
      for (const auto& rule : rules) {
        if (whole || marked(rule)) lines += indented(rule.text);
      }
      if (whole || !lines.empty()) section += fmt::format("  chain {}\n{}", chain.name, lines);
    }
    if (whole || !section.empty()) out += fmt::format("table {} {}\n{}", familyName(table.family), table.name, section);
  }
  // The placeholder keeps the result from being empty when nothing of ours exists.
  if (out.empty()) out = "no tables or rules of ours\n";
  return out;
}

}  // namespace qm::routing
