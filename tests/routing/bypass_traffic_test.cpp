#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netns.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"
#include "routing_kernel.h"
#include "sockets.h"

// VPN and container traffic beside TPROXY, end to end. Three namespaces of the
// test's own, linked only by veth pairs among themselves:
//
//   client  192.168.50.2 --- 192.168.50.1  router  11.22.33.1  (vi)      --- 11.22.33.44  outside
//                                                  44.55.66.1  (wg0)     --- 44.55.66.7
//                                                  45.66.77.1  (docker0) --- 45.66.77.7
//
// "outside" is the internet behind vi, a WireGuard peer behind wg0 and a
// container behind docker0, every address public-looking so that only the
// bypass lists, never the reserved ranges, keep it from the proxy.
namespace qm::routing {
namespace {

using namespace test_support;

constexpr milliseconds kWait{5000};
constexpr uint16_t kPort = 8080;
const Endpoint kInternet{"11.22.33.44", kPort};
const Endpoint kPeer{"44.55.66.7", kPort};
const Endpoint kContainer{"45.66.77.7", kPort};

class BypassTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string prefix = "qmb" + std::to_string(getpid());
    client_ = prefix + "c";
    router_ = prefix + "r";
    outside_ = prefix + "o";
    QM_REQUIRE(RunCommand("ip netns add " + client_).status == 0, "needs ip netns add");
    created_ = true;
    for (const auto& command : topology()) {
      auto done = RunCommand(command);
      ASSERT_EQ(done.status, 0) << command << ": " << done.output;
    }
    {
      ScopedNetns in(router_);
      ASSERT_TRUE(in.ok()) << in.error();
      ASSERT_TRUE(listener_.Open(AF_INET, kTproxyPort, true));
      routing_.service.SetWatchLimits({.restoreBudget = 0});
      ASSERT_TRUE(routing_.service.SetBypass({{"tailscale*", "zt*", "wg*", "docker*"}, {}}).has_value());
      auto setup = routing_.service.SetupRouting("tproxy", "tproxy", "");
      ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    }
    ScopedNetns in(outside_);
    ASSERT_TRUE(in.ok()) << in.error();
    ASSERT_TRUE(server_.Open(AF_INET, kPort, false));
  }

  void TearDown() override {
    if (!created_) return;
    {
      ScopedNetns in(router_);
      if (in.ok()) (void)routing_.service.CleanupAllRouting();
    }
    for (const auto& ns : {client_, router_, outside_}) RunCommand("ip netns del " + ns);
  }

  std::vector<std::string> topology() const {
    const std::string c = "ip -n " + client_ + " ", r = "ip -n " + router_ + " ",
                      o = "ip -n " + outside_ + " ";
    return {
        "ip netns add " + router_,
        "ip netns add " + outside_,
        r + "link add vc type veth peer name eth0 netns " + client_,
        r + "link add vi type veth peer name eth0 netns " + outside_,
        r + "link add wg0 type veth peer name eth1 netns " + outside_,
        r + "link add docker0 type veth peer name eth2 netns " + outside_,
        c + "addr add 192.168.50.2/24 dev eth0",
        r + "addr add 192.168.50.1/24 dev vc",
        r + "addr add 11.22.33.1/24 dev vi",
        r + "addr add 44.55.66.1/24 dev wg0",
        r + "addr add 45.66.77.1/24 dev docker0",
        o + "addr add 11.22.33.44/24 dev eth0",
        o + "addr add 44.55.66.7/24 dev eth1",
        o + "addr add 45.66.77.7/24 dev eth2",
        c + "link set lo up",
        c + "link set eth0 up",
        r + "link set lo up",
        r + "link set vc up",
        r + "link set vi up",
        r + "link set wg0 up",
        r + "link set docker0 up",
        o + "link set lo up",
        o + "link set eth0 up",
        o + "link set eth1 up",
        o + "link set eth2 up",
        c + "route add default via 192.168.50.1",
        // Replies leave by the interface the request came in by.
        o + "route add 192.168.50.0/24 via 11.22.33.1",
        o + "rule add from 44.55.66.7 lookup 100",
        o + "route add 192.168.50.0/24 via 44.55.66.1 table 100",
        o + "rule add from 45.66.77.7 lookup 101",
        o + "route add 192.168.50.0/24 via 45.66.77.1 table 101",
        "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
    };
  }

  // Where a connection from the client to the endpoint ends: true at the
  // real server, false at the proxy's listener.
  bool reachesServer(const Endpoint& to) {
    UniqueFd tcp;
    {
      ScopedNetns in(client_);
      EXPECT_TRUE(in.ok()) << in.error();
      tcp = StartConnect(SOCK_STREAM, to);
    }
    EXPECT_TRUE(tcp.valid());
    EXPECT_EQ(FinishConnect(tcp, kWait), 0);
    if (auto direct = server_.Accept(milliseconds(0)); direct) {
      EXPECT_EQ(*direct, to);
      return true;
    }
    EXPECT_EQ(listener_.Accept(kWait), to);
    return false;
  }

  Result<> setBypass(const Bypass& bypass) {
    ScopedNetns in(router_);
    EXPECT_TRUE(in.ok()) << in.error();
    return routing_.service.SetBypass(bypass);
  }

  std::string client_, router_, outside_;
  bool created_ = false;
  Listener listener_;  // the core's transparent port, in the router
  Listener server_;    // every server outside
  RoutingServices routing_;
};

// A LAN host reaches the WireGuard peer and the container directly, while the
// internet goes through the proxy.
TEST_F(BypassTrafficTest, InterfacesOfTheListGoDirect) {
  EXPECT_FALSE(reachesServer(kInternet));
  EXPECT_TRUE(reachesServer(kPeer));
  EXPECT_TRUE(reachesServer(kContainer));
}

// New lists take effect in the kernel's sets at once, without a set-up: the
// table keeps its handle.
TEST_F(BypassTrafficTest, NewListsApplyWithoutASetup) {
  auto handle = [&] {
    ScopedNetns in(router_);
    return RunCommand("nft -a list table inet quillmarsh_tproxy | head -1").output;
  };
  const std::string before = handle();
  ASSERT_TRUE(setBypass({{}, {}}).has_value());
  EXPECT_FALSE(reachesServer(kPeer));
  EXPECT_FALSE(reachesServer(kContainer));

  ASSERT_TRUE(setBypass({{"docker0"}, {"44.55.66.0/24", "2001:db8::/32"}}).has_value());
  EXPECT_TRUE(reachesServer(kPeer));
  EXPECT_TRUE(reachesServer(kContainer));
  EXPECT_FALSE(reachesServer(kInternet));
  EXPECT_EQ(handle(), before);
}

}  // namespace
}  // namespace qm::routing
