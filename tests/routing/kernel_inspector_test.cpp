// The diagnostics' reader of the firewall and the ip rules, against a real
// kernel in a network namespace of the test's own.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "routing/kernel_inspector.h"
#include "routing_kernel.h"

namespace qm::routing {
namespace {

using test_support::RoutingKernelTest;
using test_support::RunCommand;

class KernelInspectorTest : public RoutingKernelTest {
 protected:
  // The script is wrapped in single quotes so that nft receives it as one argument; scripts passed
  // here therefore cannot contain a single quote.
  void Nft(const std::string& script) {
    auto done = RunCommand("nft '" + script + "'");
    ASSERT_EQ(done.status, 0) << done.output;
  }

  // Returns the first table with that name, or nullptr. The pointer points into the vector and is
  // valid only while that vector lives.
  static const TableReport* Find(const std::vector<TableReport>& tables, std::string_view name) {
    auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.name == name; });
    return it == tables.end() ? nullptr : &*it;
  }

  test_support::RoutingServices services_;
  // Declared after services_, so the pool already exists when the inspector takes its address.
  KernelInspector inspector_{&services_.pool};
};

TEST_F(KernelInspectorTest, SeesOurRoutingAndWhatDivertsTrafficElsewhere) {
  ASSERT_TRUE(services_.service.SetupRouting("tproxy", "tproxy", "Meta").has_value());
  // A second proxy, a NAT table and fw4 holding one rule of ours among its own.
  Nft("add table inet other; add chain inet other pre { type filter hook prerouting priority mangle; }; "
      "add rule inet other pre meta l4proto tcp tproxy to :12345 meta mark set 1");
  // A NAT table with two diverting rules; the expected list below keeps their order, redir before
  // dnat.
  Nft("add table ip natty; add chain ip natty pre { type nat hook prerouting priority dstnat; }; "
      "add rule ip natty pre tcp dport 53 redirect to :5353; "
      "add rule ip natty pre tcp dport 80 dnat to 10.0.0.1");
  // fw4 gets two rules, but only the one carrying the comment is expected to count as ours.
  Nft("add table inet fw4; add chain inet fw4 input { type filter hook input priority filter; }; "
      "add rule inet fw4 input iifname lo accept; "
      "add rule inet fw4 input iifname Meta accept comment \"Quillmarsh TUN Input\"");

  auto tables = inspector_.Tables();
  ASSERT_TRUE(tables.has_value()) << tables.error().Text();
  const auto* ours = Find(*tables, kTproxyTable);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->family, "inet");
  // Searched rather than compared, since our table may report other diverting kinds besides
  // tproxy.
  EXPECT_NE(std::find(ours->diverting.begin(), ours->diverting.end(), "tproxy"), ours->diverting.end());
  const auto* other = Find(*tables, "other");
  ASSERT_NE(other, nullptr);
  // Only the tproxy counts here; the mark set in the same rule is not reported as diverting.
  EXPECT_EQ(other->diverting, std::vector<std::string>{"tproxy"});
  const auto* natty = Find(*tables, "natty");
  ASSERT_NE(natty, nullptr);
  EXPECT_EQ(natty->family, "ip");
  EXPECT_EQ(natty->diverting, (std::vector<std::string>{"redir", "dnat"}));
  const auto* fw4 = Find(*tables, kFw4Table);
  ASSERT_NE(fw4, nullptr);
  // Exactly one rule is counted: the commented one, not the lo accept.
  EXPECT_EQ(fw4->markedRules, 1u);
  // Accept rules alone do not make a table diverting.
  EXPECT_TRUE(fw4->diverting.empty());

  auto rules = inspector_.PolicyRules();
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  // SetupRouting installs the mark rule once per family, so each family must hold a matching rule.
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    EXPECT_TRUE(std::any_of(rules->begin(), rules->end(), [&](const PolicyRuleReport& r) {
      return r.family == family && r.priority == kTproxyRulePref && r.fwmark == kTproxyMark &&
             r.fwmask == kTproxyFwMask && r.table == kTproxyRouteTable;
    }));
  }

  // The dump holds our table whole and only our rule of fw4's.
  auto dump = inspector_.DumpOurs();
  ASSERT_TRUE(dump.has_value()) << dump.error().Text();
  EXPECT_NE(dump->find("table inet quillmarsh_tproxy"), std::string::npos) << *dump;
  EXPECT_NE(dump->find("tproxy"), std::string::npos);
  EXPECT_NE(dump->find("table inet fw4\n  chain input\n"), std::string::npos) << *dump;
  // Foreign tables must be absent from the dump even though the inspector's Tables call listed
  // them.
  EXPECT_EQ(dump->find("other"), std::string::npos) << *dump;
  EXPECT_EQ(dump->find("natty"), std::string::npos) << *dump;
}

// No SetupRouting call here, so the namespace holds only the kernel's defaults.
TEST_F(KernelInspectorTest, AnEmptyRulesetHasNothingOfOurs) {
  auto tables = inspector_.Tables();
  ASSERT_TRUE(tables.has_value()) << tables.error().Text();
  EXPECT_TRUE(tables->empty());
  auto dump = inspector_.DumpOurs();
  ASSERT_TRUE(dump.has_value());
  // An empty ruleset gives this fixed text rather than an empty string.
  EXPECT_EQ(*dump, "no tables or rules of ours\n");
  auto rules = inspector_.PolicyRules();
  ASSERT_TRUE(rules.has_value());
  // A fresh namespace has only the kernel's own rules: local, main, default.
  EXPECT_TRUE(std::none_of(rules->begin(), rules->end(), [](const auto& r) { return r.fwmark != 0; }));
}

}  // namespace
}  // namespace qm::routing
