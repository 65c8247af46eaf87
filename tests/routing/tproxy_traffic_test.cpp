#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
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
//   client  192.168.50.2 --- 192.168.50.1  router  11.22.33.1    --- 11.22.33.44    internet
//           fd50::2      --- fd50::1               2a00:1122::1  --- 2a00:1122::44
//                                                  192.168.77.1  --- 192.168.77.7
//                                                  fd77::1       --- fd77::7
//
// The router runs the TPROXY rules and a transparent listener on the core's
// port; "internet" stands for the outside world with public-looking addresses
// and reserved ones. None of them has a link or a route to the host.
namespace qm::routing {
namespace {

using namespace test_support;

constexpr milliseconds kWait{5000};

// The addresses a case uses, one set per family.
struct Addresses {
  const char* name;
  int family;
  std::string publicHost;
  std::string reservedHost;
  int quicError;  // what the client's UDP socket reports for the refused datagram
};

void PrintTo(const Addresses& addresses, std::ostream* os) { *os << addresses.name; }

const Addresses kIpv4{"IPv4", AF_INET, "11.22.33.44", "192.168.77.7", EHOSTUNREACH};
// ICMPv6 destination unreachable code 1 is "administratively prohibited".
const Addresses kIpv6{"IPv6", AF_INET6, "2a00:1122::44", "fd77::7", EACCES};

// Locally administered MAC addresses of the veth ends.
const std::string kClientMac = "02:00:00:00:50:02";
const std::string kRouterClientMac = "02:00:00:00:50:01";
const std::string kRouterInternetMac = "02:00:00:00:77:01";
const std::string kInternetMac = "02:00:00:00:77:07";

constexpr uint16_t kTcpPort = 8080;
constexpr uint16_t kUdpPort = 5353;

class TproxyTrafficTest : public ::testing::TestWithParam<Addresses> {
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
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void TearDown() override {
    if (!created_) return;
    for (const auto& ns : {client_, router_, internet_}) RunCommand("ip netns del " + ns);
  }

  std::vector<std::string> topology() const {
    const std::string c = "ip -n " + client_ + " ", r = "ip -n " + router_ + " ",
                      i = "ip -n " + internet_ + " ";
    // Without duplicate address detection (nodad, accept_dad=0) the IPv6
    // addresses, link-local ones included, are usable at once.
    std::vector<std::string> commands = {"ip netns add " + router_, "ip netns add " + internet_};
    for (const auto& ns : {client_, router_, internet_}) {
      commands.push_back("ip netns exec " + ns +
                         " sysctl -qw net.ipv6.conf.default.accept_dad=0"
                         " net.ipv6.conf.all.accept_dad=0");
    }
    const std::vector<std::string> links = {
        r + "link add vc address " + kRouterClientMac + " type veth peer name eth0 address " +
            kClientMac + " netns " + client_,
        r + "link add vi address " + kRouterInternetMac + " type veth peer name eth0 address " +
            kInternetMac + " netns " + internet_,
        c + "addr add 192.168.50.2/24 dev eth0",
        c + "addr add fd50::2/64 dev eth0 nodad",
        r + "addr add 192.168.50.1/24 dev vc",
        r + "addr add fd50::1/64 dev vc nodad",
        r + "addr add 11.22.33.1/24 dev vi",
        r + "addr add 192.168.77.1/24 dev vi",
        r + "addr add 2a00:1122::1/64 dev vi nodad",
        r + "addr add fd77::1/64 dev vi nodad",
        i + "addr add 11.22.33.44/24 dev eth0",
        i + "addr add 192.168.77.7/24 dev eth0",
        i + "addr add 2a00:1122::44/64 dev eth0 nodad",
        i + "addr add fd77::7/64 dev eth0 nodad",
        c + "link set lo up",
        c + "link set eth0 up",
        r + "link set lo up",
        r + "link set vc up",
        r + "link set vi up",
        i + "link set lo up",
        i + "link set eth0 up",
        // A first neighbour solicitation can arrive before the target has
        // joined its solicited-node group and is then lost, costing a one-second
        // retry; fixed neighbours take that race out.
        c + "-6 neigh add fd50::1 lladdr " + kRouterClientMac + " dev eth0",
        r + "-6 neigh add fd50::2 lladdr " + kClientMac + " dev vc",
        r + "-6 neigh add 2a00:1122::44 lladdr " + kInternetMac + " dev vi",
        r + "-6 neigh add fd77::7 lladdr " + kInternetMac + " dev vi",
        i + "-6 neigh add 2a00:1122::1 lladdr " + kRouterInternetMac + " dev eth0",
        i + "-6 neigh add fd77::1 lladdr " + kRouterInternetMac + " dev eth0",
        c + "route add default via 192.168.50.1",
        c + "-6 route add default via fd50::1",
        i + "route add default via 11.22.33.1",
        i + "-6 route add default via 2a00:1122::1",
        "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + router_ + " sysctl -qw net.ipv6.conf.all.forwarding=1",
    };
    commands.insert(commands.end(), links.begin(), links.end());
    return commands;
  }

  // Installs the rules in the router and opens the sockets of each namespace.
  void start() {
    const int family = GetParam().family;
    {
      ScopedNetns in(router_);
      ASSERT_TRUE(in.ok()) << in.error();
      ASSERT_TRUE(listener_.Open(family, kTproxyPort, true));
      auto setup = routing_.service.SetupRouting("tproxy", "tproxy", "");
      ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    }
    ScopedNetns in(internet_);
    ASSERT_TRUE(in.ok()) << in.error();
    ASSERT_TRUE(web_.Open(family, kTcpPort, false));
    ASSERT_TRUE(dns_.Open(family, kUdpPort, false));
    ASSERT_TRUE(quic_.Open(family, kQuicPort, false));
  }

  UniqueFd connectFrom(const std::string& ns, int type, const Endpoint& to, uint32_t mark = 0) {
    ScopedNetns in(ns);
    EXPECT_TRUE(in.ok()) << in.error();
    return in.ok() ? StartConnect(type, to, mark) : UniqueFd();
  }

  Endpoint publicTcp() const { return {GetParam().publicHost, kTcpPort}; }

  std::string client_, router_, internet_;
  bool created_ = false;
  Listener listener_;  // the core's transparent port, in the router
  Listener web_;       // servers on the internet side
  Listener dns_;
  Listener quic_;
  RoutingServices routing_;
};

// Forwarded TCP and UDP to a public address reach the listener, which sees the
// address the client dialled; the real server sees nothing.
TEST_P(TproxyTrafficTest, ForwardedTrafficReachesTheListenerWithItsDestination) {
  auto tcp = connectFrom(client_, SOCK_STREAM, publicTcp());
  ASSERT_TRUE(tcp.valid());
  EXPECT_EQ(FinishConnect(tcp, kWait), 0);
  EXPECT_EQ(listener_.Accept(kWait), publicTcp());
  EXPECT_FALSE(web_.TcpPending());

  const Endpoint publicUdp{GetParam().publicHost, kUdpPort};
  auto udp = connectFrom(client_, SOCK_DGRAM, publicUdp);
  ASSERT_TRUE(udp.valid());
  ASSERT_TRUE(SendDatagram(udp));
  EXPECT_EQ(listener_.ReceiveOriginal(kWait), publicUdp);
  EXPECT_FALSE(dns_.UdpPending());
}

// A reserved destination is forwarded as it is: the connection completes with
// the real server, and the listener has nothing.
TEST_P(TproxyTrafficTest, ReservedDestinationPassesUntouched) {
  const Endpoint reserved{GetParam().reservedHost, kTcpPort};
  auto tcp = connectFrom(client_, SOCK_STREAM, reserved);
  ASSERT_TRUE(tcp.valid());
  EXPECT_EQ(FinishConnect(tcp, kWait), 0);
  EXPECT_EQ(web_.Accept(kWait), reserved);
  EXPECT_FALSE(listener_.TcpPending());
}

// UDP to port 443 is refused at the router with destination unreachable, code 1.
TEST_P(TproxyTrafficTest, QuicIsRefused) {
  auto udp = connectFrom(client_, SOCK_DGRAM, {GetParam().publicHost, kQuicPort});
  ASSERT_TRUE(udp.valid());
  ASSERT_TRUE(SendDatagram(udp));
  EXPECT_EQ(AwaitUdpError(udp, kWait), GetParam().quicError);
  EXPECT_FALSE(listener_.UdpPending());
  EXPECT_FALSE(quic_.UdpPending());
}

// The router's own connections loop through lo to the listener, except those
// carrying the core's mark, which go out as they are.
TEST_P(TproxyTrafficTest, RouterTrafficIsDivertedUnlessItCarriesTheCoreMark) {
  auto own = connectFrom(router_, SOCK_STREAM, publicTcp());
  ASSERT_TRUE(own.valid());
  EXPECT_EQ(FinishConnect(own, kWait), 0);
  EXPECT_EQ(listener_.Accept(kWait), publicTcp());
  EXPECT_FALSE(web_.TcpPending());

  auto core = connectFrom(router_, SOCK_STREAM, publicTcp(), kMihomoMark);
  ASSERT_TRUE(core.valid());
  EXPECT_EQ(FinishConnect(core, kWait), 0);
  EXPECT_EQ(web_.Accept(kWait), publicTcp());
  EXPECT_FALSE(listener_.TcpPending());
}

INSTANTIATE_TEST_SUITE_P(Families, TproxyTrafficTest, ::testing::Values(kIpv4, kIpv6),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::routing
