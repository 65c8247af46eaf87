#include "routing/tun_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "expected_rows.h"
#include "routing/constants.h"
#include "routing/nft/connection.h"
#include "routing_kernel.h"

// TUN mode in a namespace of the test's own: the policy routing, the device
// wait, and the rules in OpenWrt's fw4 firewall, simulated by an inet table
// fw4 with the three chains and one rule of fw4's own in each.
namespace qm::routing {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

const std::string kMarked = "Quillmarsh TUN";
const std::string kOwnUserData = "";  // fw4's own rules here carry no comment

json fw4Accept(const char* proto, bool output) {
  return json::array({L4(proto), Ifname(output, "Meta"), kCounter, kAccept});
}

class TunServiceTest : public RoutingKernelTest {
 protected:
  void SetUp() override {
    RoutingKernelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddTunDevice("Meta");
  }

  // fw4 as OpenWrt sets it up, reduced to what TUN mode relies on; a chain can
  // be left out.
  void AddFw4(const std::string& without = "") {
    std::string script = "add table inet fw4; ";
    if (without != "forward") {
      script +=
          "add chain inet fw4 forward { type filter hook forward priority filter; }; "
          "add rule inet fw4 forward ct state established,related accept; ";
    }
    if (without != "input") {
      script +=
          "add chain inet fw4 input { type filter hook input priority filter; }; "
          "add rule inet fw4 input iifname lo accept; ";
    }
    if (without != "srcnat") {
      script +=
          "add chain inet fw4 srcnat { type nat hook postrouting priority srcnat; }; "
          "add rule inet fw4 srcnat oifname wan masquerade; ";
    }
    auto added = RunCommand("nft '" + script + "'");
    ASSERT_EQ(added.status, 0) << added.output;
  }

  // The user data of each rule of a fw4 chain, in chain order, read back
  // through our own listing.
  std::vector<std::string> UserData(const std::string& chain) {
    std::vector<std::string> out;
    auto conn = nft::Connection::Open();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return out;
    auto rules = conn->ListRules({nft::Family::kInet, "fw4", chain});
    EXPECT_TRUE(rules.has_value()) << rules.error().Text();
    if (!rules) return out;
    for (const auto& rule : *rules) out.push_back(rule.userData);
    return out;
  }

  // How many rules of fw4, over all its chains, carry our marker.
  size_t MarkedFw4Rules() {
    size_t n = 0;
    auto conn = nft::Connection::Open();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return n;
    auto chains = conn->ListChains(nft::Family::kInet, "fw4");
    EXPECT_TRUE(chains.has_value());
    if (!chains) return n;
    for (const auto& chain : *chains) {
      for (const auto& data : UserData(chain.name)) n += data.find(kMarked) != std::string::npos;
    }
    return n;
  }

  RoutingServices routing_;
  NftablesService& service_ = routing_.service;
};

TEST_F(TunServiceTest, DetectsFw4OnlyAsAnInetTable) {
  EXPECT_FALSE(routing_.tun.detectOpenWrtFw4());
  ASSERT_EQ(RunCommand("nft add table ip fw4 && nft add table inet fw").status, 0);
  EXPECT_FALSE(routing_.tun.detectOpenWrtFw4());
  ASSERT_EQ(RunCommand("nft add table inet fw4").status, 0);
  EXPECT_TRUE(routing_.tun.detectOpenWrtFw4());
}

// With fw4 the seven rules sit above fw4's own, in the order 4, 3, 2, 1 /
// 6, 5 / 7, each with its marker; they are there for both protocols whatever
// the modes, while the TUN table follows the modes.
TEST_F(TunServiceTest, Fw4RulesGoToTheHeadsOfItsChains) {
  ASSERT_NO_FATAL_FAILURE(AddFw4());
  const auto ownForward = Rules("forward", "fw4");
  const auto ownInput = Rules("input", "fw4");
  const auto ownSrcnat = Rules("srcnat", "fw4");
  ASSERT_EQ(ownForward.size(), 1u);

  auto setup = service_.SetupRouting("tun", "disable", "");
  ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  EXPECT_TRUE(routing_.tun.useOpenWrtFw());

  EXPECT_EQ(Rules("forward", "fw4"),
            (std::vector<json>{fw4Accept("udp", false), fw4Accept("tcp", false),
                               fw4Accept("udp", true), fw4Accept("tcp", true), ownForward[0]}));
  EXPECT_EQ(UserData("forward"),
            (std::vector<std::string>{"Quillmarsh TUN Forward In", "Quillmarsh TUN Forward In",
                                      "Quillmarsh TUN Forward Out", "Quillmarsh TUN Forward Out",
                                      kOwnUserData}));
  EXPECT_EQ(Rules("input", "fw4"),
            (std::vector<json>{fw4Accept("udp", false), fw4Accept("tcp", false), ownInput[0]}));
  EXPECT_EQ(UserData("input"), (std::vector<std::string>{"Quillmarsh TUN Input",
                                                         "Quillmarsh TUN Input", kOwnUserData}));
  const json postrouting = json::array(
      {Match(R"({"meta":{"key":"nfproto"}})", "ipv4"), Ifname(true, "Meta"), kCounter, kReturn});
  EXPECT_EQ(Rules("srcnat", "fw4"), (std::vector<json>{postrouting, ownSrcnat[0]}));
  EXPECT_EQ(UserData("srcnat"),
            (std::vector<std::string>{"Quillmarsh TUN Postrouting", kOwnUserData}));
  EXPECT_EQ(Rules(kTunPrerouting, kTunTable), ExpectedTunRows(false, true, false, "Meta"));
  EXPECT_EQ(Rules(kTunOutput, kTunTable), ExpectedTunRows(true, true, false, "Meta"));

  ASSERT_TRUE(service_.CleanupAllRouting().has_value());
  EXPECT_EQ(Rules("forward", "fw4"), ownForward);
  EXPECT_EQ(Rules("input", "fw4"), ownInput);
  EXPECT_EQ(Rules("srcnat", "fw4"), ownSrcnat);
  EXPECT_TRUE(Objects("table", kTunTable).empty());
  EXPECT_TRUE(TunPolicyRules().empty());
  EXPECT_TRUE(Table200Routes().empty());
}

// Every rule of fw4 whose user data holds the marker goes, in any of its
// chains and whoever added it; other rules stay.
TEST_F(TunServiceTest, CleanupRemovesEveryFw4RuleCarryingTheMarker) {
  ASSERT_NO_FATAL_FAILURE(AddFw4());
  ASSERT_TRUE(service_.SetupRouting("tun", "tun", "").has_value());
  auto added = RunCommand(
      "nft 'add chain inet fw4 user_rules; "
      "add rule inet fw4 user_rules counter comment \"Quillmarsh TUN by hand\"; "
      "add rule inet fw4 user_rules counter comment \"kept\"; "
      "add rule inet fw4 input tcp dport 22 accept comment \"old Quillmarsh TUN rule\"'");
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_EQ(MarkedFw4Rules(), 9u);

  ASSERT_TRUE(service_.CleanupAllRouting().has_value());
  EXPECT_EQ(MarkedFw4Rules(), 0u);
  EXPECT_EQ(Rules("user_rules", "fw4").size(), 1u);
  EXPECT_EQ(Rules("input", "fw4").size(), 1u);
}

// A server that ended without its clean-up leaves its fw4 rules; the next run
// removes them before it inserts its own, so they are never there twice, and
// even a clean-up without a set-up in between finds them.
TEST_F(TunServiceTest, RulesOfAnEarlierRunAreRemovedBeforeSetup) {
  ASSERT_NO_FATAL_FAILURE(AddFw4());
  {
    RoutingServices earlierRun;
    ASSERT_TRUE(earlierRun.service.SetupRouting("tun", "tun", "").has_value());
  }
  ASSERT_TRUE(service_.SetupRouting("tun", "tun", "").has_value());
  EXPECT_EQ(MarkedFw4Rules(), 7u);
  EXPECT_EQ(TunPolicyRules().size(), 1u);

  RoutingServices laterRun;
  ASSERT_TRUE(laterRun.service.CleanupAllRouting().has_value());
  EXPECT_EQ(MarkedFw4Rules(), 0u);
  EXPECT_TRUE(Objects("table", kTunTable).empty());
}

// Without any one of the three chains nothing of the nftables part is
// queued; the policy routing added before stays until the next clean-up.
TEST_F(TunServiceTest, MissingFw4ChainFailsTheSetup) {
  for (const std::string missing : {"forward", "input", "srcnat"}) {
    SCOPED_TRACE(missing);
    ASSERT_NO_FATAL_FAILURE(AddFw4(missing));
    auto setup = service_.SetupRouting("tun", "tun", "");
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error().Text(),
              "failed to setup TUN: failed to create TUN rules: fw4 chains not found");
    EXPECT_EQ(MarkedFw4Rules(), 0u);
    EXPECT_TRUE(Objects("table", kTunTable).empty());
    EXPECT_EQ(TunPolicyRules().size(), 1u);

    ASSERT_TRUE(service_.CleanupAllRouting().has_value());
    EXPECT_TRUE(TunPolicyRules().empty());
    ASSERT_EQ(RunCommand("nft delete table inet fw4").status, 0);
  }
}

TEST_F(TunServiceTest, DeviceWaitFailsWhenNoDeviceAppears) {
  TUNService tun("qmnone", kTunTableId, kTunMark, nullptr, {3, 20ms});
  auto conn = nft::Connection::Open();
  ASSERT_TRUE(conn.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto setup = tun.Setup(*conn, "tun", "tun", "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // a pause after every attempt
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().Text().rfind("failed to create routing table: TUN device qmnone not "
                                       "found after waiting: look up link qmnone: ",
                                       0),
            0u)
      << setup.error().Text();
  EXPECT_TRUE(conn->batch().empty());
  EXPECT_TRUE(TunPolicyRules().empty());
}

// "File exists" from the kernel counts as success: the set-up goes on and
// leaves one rule and one route.
TEST_F(TunServiceTest, ExistingRuleAndRouteCountAsAdded) {
  auto added = RunCommand(
      "ip rule add pref 100 fwmark 200 lookup 200 && "
      "ip route add default dev Meta table 200 proto boot scope global");
  ASSERT_EQ(added.status, 0) << added.output;
  auto setup = service_.SetupRouting("tun", "tun", "");
  ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  EXPECT_EQ(TunPolicyRules().size(), 1u);
  EXPECT_EQ(Table200Routes().size(), 1u);
  EXPECT_EQ(Rules(kTunOutput, kTunTable), ExpectedTunRows(true, true, true, "Meta"));
}

// A device named at set-up replaces "Meta" for good: later set-ups without a
// name and the clean-ups use it, even while a device "Meta" exists.
TEST_F(TunServiceTest, DeviceNamedAtSetupServesLaterCalls) {
  ASSERT_NO_FATAL_FAILURE(AddTunDevice("qmtun1"));
  ASSERT_TRUE(service_.SetupRouting("tun", "disable", "qmtun1").has_value());
  ASSERT_TRUE(service_.SetupRouting("disable", "tun", "").has_value());
  EXPECT_EQ(routing_.tun.tunDevice(), "qmtun1");
  EXPECT_EQ(Rules(kTunPrerouting, kTunTable), ExpectedTunRows(false, false, true, "qmtun1"));
  auto routes = Table200Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].rfind("unicast default dev qmtun1 proto boot scope global", 0), 0u) << routes[0];

  ASSERT_TRUE(service_.CleanupAllRouting().has_value());
  EXPECT_TRUE(Table200Routes().empty());
  EXPECT_TRUE(TunPolicyRules().empty());
}

// An earlier run that routed into another device, then was killed: the next
// clean-up, which knows only the default device, still empties table 200.
TEST_F(TunServiceTest, CleanupRemovesRoutesIntoAnyDevice) {
  ASSERT_NO_FATAL_FAILURE(AddTunDevice("qmtun2"));
  {
    RoutingServices earlierRun;
    ASSERT_TRUE(earlierRun.service.SetupRouting("tun", "tun", "qmtun2").has_value());
  }
  ASSERT_EQ(Table200Routes().size(), 1u);

  RoutingServices laterRun;
  ASSERT_TRUE(laterRun.service.CleanupAllRouting().has_value());
  EXPECT_TRUE(Table200Routes().empty());
  EXPECT_TRUE(TunPolicyRules().empty());
}

}  // namespace
}  // namespace qm::routing
