#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace qm::routing {

// One nftables table as diagnostics see it.
struct TableReport {
  std::string family;  // "inet", "ip", "ip6", "arp", "bridge", "netdev"
  std::string name;
  // The expressions among its rules that send traffic elsewhere ("tproxy",
  // "redir", "dnat"), each named once.
  std::vector<std::string> diverting;
  // Its rules that carry one of our markers as user data.
  size_t markedRules = 0;
};

// An ip rule as diagnostics see it.
struct PolicyRuleReport {
  int family;  // AF_INET or AF_INET6
  uint32_t priority;
  uint32_t fwmark;
  uint32_t fwmask;
  uint32_t table;
  std::string text;  // one line in the manner of `ip rule`
};

// What diagnostics read of the kernel's firewall and policy routing: reads
// only, never a change. KernelInspector is the real one; API tests put a
// fake in its place.
class RoutingInspector {
 public:
  virtual ~RoutingInspector() = default;
  // Every nftables table of every family.
  [[nodiscard]] virtual Result<std::vector<TableReport>> Tables() = 0;
  // The ip rules of both families.
  [[nodiscard]] virtual Result<std::vector<PolicyRuleReport>> PolicyRules() = 0;
  // Our tables, chain by chain, and our rules in other tables, as text.
  [[nodiscard]] virtual Result<std::string> DumpOurs() = 0;
};

}  // namespace qm::routing
