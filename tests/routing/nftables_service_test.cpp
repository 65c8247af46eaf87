/*
 * Runs the real NftablesService against the kernel on top of RoutingKernelTest, with a TUN device
 * named Meta added, and checks what lands there through nft's JSON listing and the ip rule and
 * route output. The Expect* helpers each describe one mode's installed state: its tables, sets,
 * chains at mangle or nat priority, the rows built by expectedRows and the expected_rows.h
 * helpers, and the rules and routes of tables 80 and 200. The tests install mode pairs, reinstall
 * and clean up, and query set membership. They also check the set-up's log lines, socket pool
 * reuse across namespaces and that a refused batch applies nothing.
 */
#include "routing/nftables_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "routing/constants.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"
#include "expected_rows.h"
#include "routing_kernel.h"

namespace qm::routing {
namespace {

using namespace test_support;

// The TPROXY statement and the mark-setting statement, in the JSON form the rows below are
// compared in.
const json kTproxy = json::parse(R"({"tproxy":{"port":7894}})");
const json kSetMark = json::parse(
    R"({"mangle":{"key":{"meta":{"key":"mark"}},"value":{"|":[{"&":[{"meta":{"key":"mark"}},128]},128]}}})");

// The TPROXY rows as `nft -j list ruleset` shows them.
std::vector<json> expectedRows(bool prerouting, bool tcp, bool udp) {
  // Rows in chain order: QUIC reject and core-mark return first, loopback rows only on prerouting,
  // then the reply, local, reserved and bypass returns, and the divert rows last.
  const json quic = json::array({Match(R"({"payload":{"protocol":"udp","field":"dport"}})", 443),
                                 json::parse(R"({"reject":null})")});
  const json coreMark = json::array({Match(R"({"meta":{"key":"mark"}})", 256), kReturn});
  auto loopback = [](const char* proto) {
    return json::array({Match(R"({"meta":{"key":"iifname"}})", "lo"), L4(proto),
                        Match(R"({"&":[{"meta":{"key":"mark"}},255]})", 128), kTproxy, kCounter,
                        kAccept});
  };
  const json reply =
      json::array({Match(R"({"ct":{"key":"direction"}})", "reply"), kCounter, kReturn});
  const json local =
      json::array({Match(R"({"fib":{"result":"type","flags":["daddr"]}})",
                         json::parse(R"({"set":["local","broadcast","anycast","multicast"]})")),
                   kCounter, kReturn});
  const json reserved4 =
      json::array({Match(R"({"payload":{"protocol":"ip","field":"daddr"}})", "@reserved_ip"),
                   kCounter, kReturn});
  const json reserved6 =
      json::array({Match(R"({"payload":{"protocol":"ip6","field":"daddr"}})", "@reserved_ip6"),
                   kCounter, kReturn});
  // Divert rows count and set the mark; only prerouting rows add the TPROXY statement, output rows
  // end after the mark.
  auto divert = [&](const char* proto) {
    json row = json::array({L4(proto), kCounter, kSetMark});
    if (prerouting) row.push_back(kTproxy);
    row.push_back(kAccept);
    return row;
  };

  std::vector<json> rows = {quic, coreMark};
  if (prerouting && tcp) rows.push_back(loopback("tcp"));
  if (prerouting && udp) rows.push_back(loopback("udp"));
  for (const json& row : {reply, local, reserved4, reserved6}) rows.push_back(row);
  // BypassRows is given true for the output chain, whose bypass rows differ from prerouting's.
  for (const json& row : BypassRows(!prerouting, true, {kCounter, kReturn})) rows.push_back(row);
  if (tcp) rows.push_back(divert("tcp"));
  if (udp) rows.push_back(divert("udp"));
  return rows;
}

// Turns (address, length) pairs into the elem list nft -j prints for an interval set.
json prefixes(const std::vector<std::pair<std::string, int>>& blocks) {
  json out = json::array();
  for (const auto& [addr, len] : blocks)
    out.push_back({{"prefix", {{"addr", addr}, {"len", len}}}});
  return out;
}

class NftablesServiceTest : public RoutingKernelTest {
 protected:
  void SetUp() override {
    RoutingKernelTest::SetUp();
    // A skipped or failed base set-up leaves nothing to work in, so the TUN device is only added
    // after a successful one.
    if (IsSkipped() || HasFatalFailure()) return;
    AddTunDevice("Meta");
  }

  void ExpectNothingInstalled() {
    // An empty ruleset still lists one metainfo entry, hence at most one.
    EXPECT_TRUE(Ruleset().size() <= 1) << RunCommand("nft list ruleset").output;  // metainfo only
    for (int family : {4, 6}) {
      SCOPED_TRACE(family);
      EXPECT_TRUE(PolicyRules(family).empty());
      EXPECT_TRUE(Table80Routes(family).empty());
    }
    EXPECT_TRUE(TunPolicyRules().empty());
    EXPECT_TRUE(Table200Routes().empty());
  }

  // The two chains TPROXY and TUN mode both have: a filter chain on
  // prerouting and a route chain on output, both at mangle priority.
  void ExpectMangleChains(std::string_view table, std::string_view prerouting,
                          std::string_view output) {
    auto chains = Objects("chain", table);
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0]["name"], prerouting);
    EXPECT_EQ(chains[0]["type"], "filter");
    EXPECT_EQ(chains[0]["hook"], "prerouting");
    // -150 is the mangle priority.
    EXPECT_EQ(chains[0]["prio"], -150);
    EXPECT_EQ(chains[0]["policy"], "accept");
    EXPECT_EQ(chains[1]["name"], output);
    EXPECT_EQ(chains[1]["type"], "route");
    EXPECT_EQ(chains[1]["hook"], "output");
    EXPECT_EQ(chains[1]["prio"], -150);
  }

  void ExpectTproxyInstalled(bool tcp, bool udp) {
    auto tables = Objects("table", kTproxyTable);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["family"], "inet");

    auto sets = Objects("set", kTproxyTable);
    // reserved_ip, reserved_ip6 and the three bypass lists; the anonymous address type sets of the
    // batch are not among the named sets.
    ASSERT_EQ(sets.size(), 5u);
    // The bypass lists, empty here: the services were given none.
    const std::pair<const char*, const char*> bypass[] = {
        {"bypass_iface", "ifname"}, {"bypass_ip", "ipv4_addr"}, {"bypass_ip6", "ipv6_addr"}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sets[2 + i]["name"], bypass[i].first);
      EXPECT_EQ(sets[2 + i]["type"], bypass[i].second);
      EXPECT_EQ(sets[2 + i]["flags"], json::array({"interval"}));
      EXPECT_FALSE(sets[2 + i].contains("elem"));
    }
    EXPECT_EQ(sets[0]["name"], "reserved_ip");
    EXPECT_EQ(sets[0]["type"], "ipv4_addr");
    EXPECT_EQ(sets[0]["flags"], json::array({"interval"}));
    EXPECT_EQ(sets[0]["elem"], prefixes({{"0.0.0.0", 8},
                                         {"10.0.0.0", 8},
                                         {"100.64.0.0", 10},
                                         {"127.0.0.0", 8},
                                         {"169.254.0.0", 16},
                                         {"172.16.0.0", 12},
                                         {"192.0.0.0", 24},
                                         {"192.0.2.0", 24},
                                         {"192.88.99.0", 24},
                                         {"192.168.0.0", 16},
                                         {"198.18.0.0", 15},
                                         {"198.51.100.0", 24},
                                         {"203.0.113.0", 24},
                                         {"224.0.0.0", 3}}));
    EXPECT_EQ(sets[1]["name"], "reserved_ip6");
    EXPECT_EQ(sets[1]["type"], "ipv6_addr");
    EXPECT_EQ(sets[1]["flags"], json::array({"interval"}));
    // ::/127 covers :: and ::1 only; ReservedSetsMatchTheirAddresses checks that ::2 falls
    // outside.
    EXPECT_EQ(sets[1]["elem"], prefixes({{"::", 127},
                                         {"::ffff:0.0.0.0", 96},
                                         {"64:ff9b::", 96},
                                         {"64:ff9b:1::", 48},
                                         {"100::", 64},
                                         {"2001::", 32},
                                         {"2001:20::", 28},
                                         {"2001:db8::", 32},
                                         {"2002::", 16},
                                         {"5f00::", 16},
                                         {"fc00::", 7},
                                         {"fe80::", 10},
                                         {"ff00::", 8}}));

    ExpectMangleChains(kTproxyTable, kManglePrerouting, kMangleOutput);

    EXPECT_EQ(Rules(kManglePrerouting), expectedRows(true, tcp, udp));
    EXPECT_EQ(Rules(kMangleOutput), expectedRows(false, tcp, udp));
  }

  void ExpectTunInstalled(bool tcp, bool udp, const std::string& device = "Meta") {
    auto tables = Objects("table", kTunTable);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["family"], "ip");
    ExpectMangleChains(kTunTable, kTunPrerouting, kTunOutput);
    EXPECT_EQ(Rules(kTunPrerouting, kTunTable), ExpectedTunRows(false, tcp, udp, device));
    EXPECT_EQ(Rules(kTunOutput, kTunTable), ExpectedTunRows(true, tcp, udp, device));

    // TUN traffic is steered by mark 0xc8 at preference 100 into table 200, whose default route
    // leaves by the device.
    EXPECT_EQ(TunPolicyRules(), std::vector<std::string>{"100:\tfrom all fwmark 0xc8 lookup 200"});
    auto routes = Table200Routes();
    ASSERT_EQ(routes.size(), 1u);
    // rfind(prefix, 0) == 0 checks that the route starts with the prefix; what ip prints after it
    // is ignored.
    EXPECT_EQ(routes[0].rfind("unicast default dev " + device + " proto boot scope global", 0), 0u) << routes[0];
  }

  void ExpectRedirectInstalled() {
    auto tables = Objects("table", kRedirectTable);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["family"], "inet");
    auto chains = Objects("chain", kRedirectTable);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0]["name"], "nat_output");
    EXPECT_EQ(chains[0]["type"], "nat");
    EXPECT_EQ(chains[0]["hook"], "output");
    EXPECT_EQ(chains[0]["prio"], -100);
    EXPECT_EQ(chains[0]["policy"], "accept");
    EXPECT_EQ(Rules(kNatOutput, kRedirectTable), ExpectedRedirectRows());
  }

  void ExpectPolicyRouting() {
    for (int family : {4, 6}) {
      SCOPED_TRACE(family);
      EXPECT_EQ(PolicyRules(family),
                std::vector<std::string>{"1024:\tfrom all fwmark 0x80/0xff lookup 80"});
      auto routes = Table80Routes(family);
      ASSERT_EQ(routes.size(), 1u);
      // ip prints the IPv4 and IPv6 local routes differently, so each family has its own prefix.
      EXPECT_EQ(routes[0].rfind(family == 4 ? "local default dev lo scope host"
                                            : "local default dev lo metric 1024",
                                0),
                0u)
          << routes[0];
    }
  }

  // Declared before the references into it, so they bind to members already built.
  test_support::RoutingServices routing_;
  TProxyService& tproxy_ = routing_.tproxy;
  NftablesService& service_ = routing_.service;
};

// Each pair installs exactly the modes it selects, with the rows each mode's
// gates let through, and a full clean-up leaves nothing of any mode.
TEST_F(NftablesServiceTest, EachModePairInstallsItsRowsAndCleansUp) {
  struct Rows {
    bool tcp, udp;
    bool any() const { return tcp || udp; }
  };
  struct Case {
    std::string tcp, udp;
    Rows tproxy, tun;
    bool redirect;
  };
  // Each side's mode picks which service carries that protocol: tproxy/tun gives TPROXY for TCP
  // and TUN for UDP. REDIRECT only takes TCP, and unknown texts or texts differing in case install
  // nothing.
  const Case cases[] = {
      {"tproxy", "tproxy", {true, true}, {}, false},
      {"tproxy", "tun", {true, false}, {false, true}, false},
      {"tproxy", "disable", {true, false}, {}, false},
      {"tun", "tproxy", {false, true}, {true, false}, false},
      {"tun", "tun", {}, {true, true}, false},
      {"tun", "disable", {}, {true, false}, false},
      {"redirect", "tproxy", {false, true}, {}, true},
      {"redirect", "tun", {}, {false, true}, true},
      {"redirect", "disable", {}, {}, true},
      {"disable", "tproxy", {false, true}, {}, false},
      {"disable", "tun", {}, {false, true}, false},
      {"redirect", "redirect", {}, {}, true},
      {"", "", {}, {}, false},
      {"Tproxy", "udp", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp + "/" + c.udp);
    auto setup = service_.SetupRouting(c.tcp, c.udp, "");
    ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    std::vector<std::string> tables;
    if (c.tproxy.any()) tables.emplace_back(kTproxyTable);
    if (c.tun.any()) tables.emplace_back(kTunTable);
    if (c.redirect) tables.emplace_back(kRedirectTable);
    // Both lists are sorted, so the order tables are listed in does not matter.
    std::sort(tables.begin(), tables.end());
    auto installed = TableNames();
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, tables);
    if (c.tproxy.any()) {
      ExpectTproxyInstalled(c.tproxy.tcp, c.tproxy.udp);
      ExpectPolicyRouting();
    } else {
      // Without TPROXY, only the IPv4 policy rules are checked.
      EXPECT_TRUE(PolicyRules(4).empty());
    }
    if (c.tun.any()) {
      ExpectTunInstalled(c.tun.tcp, c.tun.udp);
    } else {
      EXPECT_TRUE(TunPolicyRules().empty());
    }
    if (c.redirect) ExpectRedirectInstalled();

    // Each case ends with a full clean-up, which must leave nothing before the next pair.
    auto cleanup = service_.CleanupAllRouting();
    ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Text();
    ExpectNothingInstalled();
  }
}

// The set-up removes what an earlier one left, so running it twice (as a
// restart of the core does) leaves one copy of everything, REDIRECT's rows
// included.
TEST_F(NftablesServiceTest, SetupReplacesEarlierInstallation) {
  // This run stands for one that has ended when the next starts: it puts
  // nothing back that the next removes.
  service_.SetWatchLimits({.restoreBudget = 0});
  ASSERT_TRUE(service_.SetupRouting("tproxy", "tproxy", "").has_value());
  auto again = service_.SetupRouting("tproxy", "disable", "");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The second set-up drops TPROXY's UDP rows, so only the TCP ones may remain.
  ExpectTproxyInstalled(true, false);
  ExpectPolicyRouting();

  // Two identical set-ups must not duplicate REDIRECT's rows or TUN's rule and route.
  for (int round = 0; round < 2; ++round) {
    auto setup = service_.SetupRouting("redirect", "tun", "");
    ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  }
  // Neither round selects TPROXY, so its table is gone.
  EXPECT_TRUE(Objects("table", kTproxyTable).empty());
  ExpectTunInstalled(false, true);
  ExpectRedirectInstalled();

  // A later run of the server finds the REDIRECT table of this one.
  RoutingServices nextRun;
  // A second, separate instance removes the TUN state the first one installed and installs its own
  // REDIRECT.
  ASSERT_TRUE(nextRun.service.SetupRouting("redirect", "disable", "").has_value());
  ExpectRedirectInstalled();
  EXPECT_TRUE(Objects("table", kTunTable).empty());
  EXPECT_TRUE(TunPolicyRules().empty());

  // The first instance's clean-up removes the REDIRECT table the second one installed as well.
  EXPECT_TRUE(service_.CleanupTUNRouting().has_value());
  ExpectNothingInstalled();
}

TEST_F(NftablesServiceTest, CleanupWithNothingInstalledSucceeds) {
  EXPECT_TRUE(service_.CleanupAllRouting().has_value());
  EXPECT_TRUE(service_.CleanupTUNRouting().has_value());
  // TPROXY's clean-up also accepts no connection at all.
  EXPECT_TRUE(tproxy_.Cleanup(nullptr).has_value());
  ExpectNothingInstalled();
}

TEST_F(NftablesServiceTest, PolicyRoutingTwiceLeavesOneRuleAndRoutePerFamily) {
  // Adding twice must still leave one rule and one route per family; delPolicyRouting returns
  // nothing to check, so only the remaining state is checked.
  ASSERT_TRUE(tproxy_.addPolicyRouting().has_value());
  ASSERT_TRUE(tproxy_.addPolicyRouting().has_value());
  ExpectPolicyRouting();
  tproxy_.delPolicyRouting();
  ExpectNothingInstalled();
}

TEST_F(NftablesServiceTest, CleanupRemovesEveryRouteOfTable80) {
  ASSERT_TRUE(service_.SetupRouting("tproxy", "tproxy", "").has_value());
  // Routes the service did not add in table 80 must go as well.
  auto added = RunCommand(
      "ip route add 10.9.0.0/16 dev lo table 80 && ip -6 route add fd09::/64 dev lo table 80");
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_TRUE(service_.CleanupAllRouting().has_value());
  ExpectNothingInstalled();
}

TEST_F(NftablesServiceTest, ReservedSetsMatchTheirAddresses) {
  ASSERT_TRUE(service_.SetupRouting("tproxy", "tproxy", "").has_value());
  struct Case {
    const char* set;
    const char* address;
    bool member;
  };
  const Case cases[] = {
      {"reserved_ip", "0.0.0.0", true},
      {"reserved_ip", "10.1.2.3", true},
      {"reserved_ip", "100.127.255.255", true},
      {"reserved_ip", "192.0.0.255", true},
      {"reserved_ip", "198.19.255.255", true},
      {"reserved_ip", "224.0.0.1", true},
      {"reserved_ip", "255.255.255.255", true},
      {"reserved_ip", "1.0.0.0", false},
      {"reserved_ip", "100.128.0.0", false},
      {"reserved_ip", "192.0.1.0", false},
      {"reserved_ip", "198.20.0.0", false},
      {"reserved_ip", "223.255.255.255", false},
      {"reserved_ip", "11.22.33.44", false},
      {"reserved_ip6", "::", true},
      {"reserved_ip6", "::1", true},
      {"reserved_ip6", "::ffff:10.0.0.1", true},
      {"reserved_ip6", "fd00::1", true},
      {"reserved_ip6", "fe80::1", true},
      {"reserved_ip6", "ff02::1", true},
      {"reserved_ip6", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"reserved_ip6", "::2", false},
      {"reserved_ip6", "2001:1::1", false},
      {"reserved_ip6", "2001:4860::1", false},
      {"reserved_ip6", "fec0::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.address);
    auto got = RunCommand(std::string("nft get element inet quillmarsh_tproxy ") + c.set + " '{ " +
                          c.address + " }'");
    // nft get element exits with 0 only when the address is in the set.
    EXPECT_EQ(got.status == 0, c.member) << got.output;
  }
}

// The log tells what ran, so its lines show the order of the services and the
// documented wording for each pair.
TEST_F(NftablesServiceTest, SetupRoutingLogsEachServiceInOrder) {
  char dir[] = "/tmp/qm-routing-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/app.log";
  const std::vector<std::string> tproxy = {
      "[DEBUG] Step 2: Setting up TPROXY",
      "[DEBUG] TPROXY: Creating table",
      "[DEBUG] TPROXY: Creating reserved_ip set",
      "[DEBUG] TPROXY: Creating reserved_ip6 set",
      "[INFO] TPROXY nftables rules created successfully",
      "[INFO] TPROXY setup successful",
      "[DEBUG] Step 3: Flushing TPROXY nftables",
      "[DEBUG] Step 4: Setting up policy routing",
      "[INFO] TPROXY policy routing configured successfully",
      "[INFO] TPROXY routing setup completed",
  };
  const std::vector<std::string> tun = {
      "[DEBUG] Setting up TUN",
      "[INFO] Using standalone nftables table for TUN routing",
      "[DEBUG] TUN: Creating routing table",
      "[INFO] TUN routing table created successfully",
      "[DEBUG] TUN: createRoutingTable completed",
      "[DEBUG] TUN: Creating nftables rules",
      "[INFO] TUN nftables rules created successfully",
      "[DEBUG] TUN: createRules completed",
      "[INFO] TUN routing setup completed",
  };
  const std::vector<std::string> redirect = {
      "[DEBUG] Setting up REDIRECT",
      "[DEBUG] REDIRECT: Creating table",
      "[INFO] REDIRECT nftables rules created successfully",
      "[INFO] REDIRECT setup successful",
      "[INFO] REDIRECT routing setup completed",
  };
  struct Case {
    std::string tcp, udp;
    std::vector<std::vector<std::string>> services;
  };
  // TPROXY logs before TUN and REDIRECT, and TUN before REDIRECT; with no mode selected only the
  // clean-ups and the closing line are logged.
  const Case cases[] = {
      {"tun", "tproxy", {tproxy, tun}},     {"redirect", "tproxy", {tproxy, redirect}},
      {"redirect", "tun", {tun, redirect}}, {"redirect", "redirect", {redirect}},
      {"tproxy", "tproxy", {tproxy}},       {"", "disable", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp + "/" + c.udp);
    // Each case starts from an empty file, so only its own lines are read.
    std::remove(file.c_str());
    ASSERT_TRUE(logger::Init("debug", file).has_value());
    auto setup = service_.SetupRouting(c.tcp, c.udp, "");
    // Reset before any assertion can end the test and before the clean-up, so the clean-up's lines
    // never reach the file.
    logger::ResetForTesting();
    ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    ASSERT_TRUE(service_.CleanupAllRouting().has_value());

    std::vector<std::string> expected = {
        "[DEBUG] Starting SetupRouting",
        "[DEBUG] Routing config - TCP: " + c.tcp + ", UDP: " + c.udp,
        "[DEBUG] Step 1: Cleanup existing rules",
        "[DEBUG] TUN: Cleaning up routing rules",
        "[DEBUG] TUN: Deleting nftables rules",
        "[INFO] TUN cleanup successful",
        "[INFO] TPROXY cleanup successful",
        "[INFO] REDIRECT cleanup successful",
    };
    for (const auto& lines : c.services)
      expected.insert(expected.end(), lines.begin(), lines.end());
    expected.push_back("[DEBUG] SetupRouting completed successfully");

    auto text = ReadFile(file);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    std::vector<std::string> logged;
    // Keeps lines holding a bracket and drops whatever precedes the first one, leaving level and
    // message.
    for (const auto& line : linesWith(*text, "[")) logged.push_back(line.substr(line.find('[')));
    EXPECT_EQ(logged, expected);
  }
  std::remove(file.c_str());
  rmdir(dir);
}

// A pooled socket serves only the namespace it was opened in: handing it to a
// thread in another namespace would change the wrong firewall.
TEST_F(NftablesServiceTest, PoolKeepsSocketsToTheirNamespace) {
  nft::SocketPool pool;
  auto first = pool.Take();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const uint64_t here = first->netns();
  const uint32_t port = first->portId();
  // Returned so the next Take in this namespace can reuse it.
  pool.Return(std::move(*first));
  {
    test_support::ScopedNetns other;
    ASSERT_TRUE(other.ok()) << other.error();
    // Inside the new namespace the pooled socket must not be handed out; one opened there comes
    // instead.
    auto there = pool.Take();
    ASSERT_TRUE(there.has_value()) << there.error().Text();
    EXPECT_NE(there->netns(), here);
    pool.Return(std::move(*there));
  }
  auto again = pool.Take();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->netns(), here);
  // Back in the first namespace the same socket returns, shown by its unchanged port id.
  EXPECT_EQ(again->portId(), port);  // the same socket, kept open
}

// A refused batch names the object the kernel refused, and nothing of the
// batch is applied.
TEST_F(NftablesServiceTest, RefusedBatchNamesTheObject) {
  auto conn = nft::Connection::Open();
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // The table is queued before the refused chain; if any part of the batch were applied,
  // ExpectNothingInstalled would find it.
  conn->AddTable(nft::Family::kInet, "quillmarsh_probe");
  conn->AddChain({nft::Family::kInet, "quillmarsh_missing", "c", "filter", nft::Hook::kInput, 0});
  auto flushed = conn->Flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().Text(),
            "failed to add chain quillmarsh_missing/c: No such file or directory");
  ExpectNothingInstalled();
}

}  // namespace
}  // namespace qm::routing
