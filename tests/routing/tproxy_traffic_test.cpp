#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netns.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"
#include "routing_kernel.h"
#include "sockets.h"

// Traffic through the TPROXY rules, end to end. Three namespaces of the test's
// own, linked only by veth pairs among themselves:
//
//   client  192.168.50.2 --- 192.168.50.1  router  11.22.33.1   --- 11.22.33.44   internet
//                                                  192.168.77.1 --- 192.168.77.7
//
// The router runs the TPROXY rules and a transparent listener on the core's
// port; "internet" stands for the outside world with a public-looking address
// and a reserved one. None of them has a link or a route to the host.
namespace qm::routing {
namespace {

using namespace test_support;

constexpr milliseconds kWait{5000};
const Endpoint kPublicTcp{"11.22.33.44", 8080};
const Endpoint kPublicUdp{"11.22.33.44", 5353};
const Endpoint kPublicQuic{"11.22.33.44", 443};
const Endpoint kReservedTcp{"192.168.77.7", 8080};

class TproxyTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string prefix = "qm" + std::to_string(getpid());
    client_ = prefix + "c";
    router_ = prefix + "r";
    internet_ = prefix + "i";
    QM_REQUIRE(RunCommand("ip netns add " + client_).status == 0, "needs ip netns add");
    created_ = true;
    for (const auto& command : topology()) {
      auto done = RunCommand(command);
      ASSERT_EQ(done.status, 0) << command << ": " << done.output;
    }
  }

  void TearDown() override {
    if (!created_) return;
    for (const auto& ns : {client_, router_, internet_}) RunCommand("ip netns del " + ns);
  }

  std::vector<std::string> topology() const {
    const std::string c = "ip -n " + client_ + " ", r = "ip -n " + router_ + " ",
                      i = "ip -n " + internet_ + " ";
    return {
        "ip netns add " + router_,
        "ip netns add " + internet_,
        r + "link add vc type veth peer name eth0 netns " + client_,
        r + "link add vi type veth peer name eth0 netns " + internet_,
        c + "addr add 192.168.50.2/24 dev eth0",
        r + "addr add 192.168.50.1/24 dev vc",
        r + "addr add 11.22.33.1/24 dev vi",
        r + "addr add 192.168.77.1/24 dev vi",
        i + "addr add 11.22.33.44/24 dev eth0",
        i + "addr add 192.168.77.7/24 dev eth0",
        c + "link set lo up",
        c + "link set eth0 up",
        r + "link set lo up",
        r + "link set vc up",
        r + "link set vi up",
        i + "link set lo up",
        i + "link set eth0 up",
        c + "route add default via 192.168.50.1",
        i + "route add default via 11.22.33.1",
        "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
    };
  }

  // Installs the rules in the router and opens the sockets of each namespace.
  void Start() {
    {
      ScopedNetns in(router_);
      ASSERT_TRUE(in.ok()) << in.error();
      ASSERT_TRUE(listener_.Open(kTproxyPort));
      auto setup = service_.SetupRouting("tproxy", "tproxy", "");
      ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    }
    ScopedNetns in(internet_);
    ASSERT_TRUE(in.ok()) << in.error();
    for (uint16_t port : {kPublicTcp.port, kPublicUdp.port, kPublicQuic.port}) {
      servers_.emplace_back();
      ASSERT_TRUE(servers_.back().Open(port)) << port;
    }
  }

  UniqueFd connectFrom(const std::string& ns, int type, const Endpoint& to, uint32_t mark = 0) {
    ScopedNetns in(ns);
    EXPECT_TRUE(in.ok()) << in.error();
    return in.ok() ? StartConnect(type, to, mark) : UniqueFd();
  }

  PlainServer& server(uint16_t port) {
    return port == kPublicTcp.port   ? servers_[0]
           : port == kPublicUdp.port ? servers_[1]
                                     : servers_[2];
  }

  std::string client_, router_, internet_;
  bool created_ = false;
  TransparentListener listener_;
  std::vector<PlainServer> servers_;
  test_support::RoutingServices routing_;
  TProxyService& tproxy_ = routing_.tproxy;
  NftablesService& service_ = routing_.service;
};

// Forwarded TCP and UDP to a public address reach the listener, which sees the
// address the client dialled; the real server sees nothing.
TEST_F(TproxyTrafficTest, ForwardedTrafficReachesTheListenerWithItsDestination) {
  ASSERT_NO_FATAL_FAILURE(Start());

  auto tcp = connectFrom(client_, SOCK_STREAM, kPublicTcp);
  ASSERT_TRUE(tcp.valid());
  EXPECT_EQ(FinishConnect(tcp, kWait), 0);
  EXPECT_EQ(listener_.Accept(kWait), kPublicTcp);
  EXPECT_FALSE(server(kPublicTcp.port).TcpPending());

  auto udp = connectFrom(client_, SOCK_DGRAM, kPublicUdp);
  ASSERT_TRUE(udp.valid());
  ASSERT_TRUE(SendDatagram(udp));
  EXPECT_EQ(listener_.Receive(kWait), kPublicUdp);
  EXPECT_FALSE(server(kPublicUdp.port).UdpPending());
}

// A reserved destination is forwarded as it is: the connection completes with
// the real server, and the listener has nothing.
TEST_F(TproxyTrafficTest, ReservedDestinationPassesUntouched) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto tcp = connectFrom(client_, SOCK_STREAM, kReservedTcp);
  ASSERT_TRUE(tcp.valid());
  EXPECT_EQ(FinishConnect(tcp, kWait), 0);
  EXPECT_EQ(server(kReservedTcp.port).Accept(kWait), kReservedTcp);
  EXPECT_FALSE(listener_.TcpPending());
}

// UDP to port 443 is refused at the router with host unreachable.
TEST_F(TproxyTrafficTest, QuicIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto udp = connectFrom(client_, SOCK_DGRAM, kPublicQuic);
  ASSERT_TRUE(udp.valid());
  ASSERT_TRUE(SendDatagram(udp));
  EXPECT_EQ(AwaitUdpError(udp, kWait), EHOSTUNREACH);
  EXPECT_FALSE(listener_.UdpPending());
  EXPECT_FALSE(server(kPublicQuic.port).UdpPending());
}

// The router's own connections loop through lo to the listener, except those
// carrying the core's mark, which go out as they are.
TEST_F(TproxyTrafficTest, RouterTrafficIsDivertedUnlessItCarriesTheCoreMark) {
  ASSERT_NO_FATAL_FAILURE(Start());

  auto own = connectFrom(router_, SOCK_STREAM, kPublicTcp);
  ASSERT_TRUE(own.valid());
  EXPECT_EQ(FinishConnect(own, kWait), 0);
  EXPECT_EQ(listener_.Accept(kWait), kPublicTcp);
  EXPECT_FALSE(server(kPublicTcp.port).TcpPending());

  auto core = connectFrom(router_, SOCK_STREAM, kPublicTcp, kMihomoMark);
  ASSERT_TRUE(core.valid());
  EXPECT_EQ(FinishConnect(core, kWait), 0);
  EXPECT_EQ(server(kPublicTcp.port).Accept(kWait), kPublicTcp);
  EXPECT_FALSE(listener_.TcpPending());
}

}  // namespace
}  // namespace qm::routing
