#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "netns.h"
#include "routing/constants.h"
#include "routing/nft/steps.h"
#include "routing/nftables_service.h"
#include "routing_kernel.h"
#include "sockets.h"

// The router's own traffic through the REDIRECT and TUN rules, end to end. Two
// namespaces of the test's own, linked only by a veth pair between them:
//
//   router  11.22.33.1   --- 11.22.33.44   internet
//           192.168.77.1 --- 192.168.77.7
//           10.77.0.1    --- 10.77.0.7
//           172.20.0.1   --- 172.20.0.7
//           2a00:1122::1 --- 2a00:1122::44
//
// "internet" stands for the outside world with a public-looking address and
// addresses of the private networks. Neither has a link or a route to the host.
namespace qm::routing {
namespace {

using namespace test_support;

constexpr milliseconds kWait{5000};
constexpr uint16_t kTcpPort = 8080;
constexpr uint16_t kUdpPort = 5353;
const std::string kRouterMac = "02:00:00:00:77:01";
const std::string kInternetMac = "02:00:00:00:77:07";
const Endpoint kPublicTcp{"11.22.33.44", kTcpPort};
const Endpoint kPublicTcp6{"2a00:1122::44", kTcpPort};

// A TUN device made the way the core makes its own; reading the descriptor
// shows what the kernel routes into the device.
class TunDevice {
 public:
  bool Open(const std::string& name) {
    fd_ = UniqueFd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd_.valid()) return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ioctl(fd_.get(), TUNSETIFF, &ifr) == 0;
  }

  // Waits for an IPv4 packet of the protocol to the address; other packets
  // (IPv6 router solicitations of the new device) are passed over.
  bool AwaitIpv4(uint8_t protocol, const std::string& destination, milliseconds wait) {
    in_addr want{};
    inet_pton(AF_INET, destination.c_str(), &want);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !(WaitFor(fd_.get(), POLLIN, left) & POLLIN)) return false;
      uint8_t packet[2048];
      ssize_t n = read(fd_.get(), packet, sizeof packet);
      if (n >= 20 && (packet[0] >> 4) == 4 && packet[9] == protocol &&
          std::memcmp(packet + 16, &want, 4) == 0) {
        return true;
      }
    }
  }

 private:
  UniqueFd fd_;
};

class RouterTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string prefix = "qm" + std::to_string(getpid());
    router_ = prefix + "R";
    internet_ = prefix + "I";
    QM_REQUIRE(RunCommand("ip netns add " + router_).status == 0, "needs ip netns add");
    created_ = true;
    for (const auto& command : topology()) {
      auto done = RunCommand(command);
      ASSERT_EQ(done.status, 0) << command << ": " << done.output;
    }
    ScopedNetns in(internet_);
    ASSERT_TRUE(in.ok()) << in.error();
    ASSERT_TRUE(web_.Open(AF_INET, kTcpPort, false));
    ASSERT_TRUE(web6_.Open(AF_INET6, kTcpPort, false));
    ASSERT_TRUE(dns_.Open(AF_INET, kUdpPort, false));
  }

  void TearDown() override {
    if (!created_) return;
    for (const auto& ns : {router_, internet_}) RunCommand("ip netns del " + ns);
  }

  std::vector<std::string> topology() const {
    const std::string r = "ip -n " + router_ + " ", i = "ip -n " + internet_ + " ";
    return {
        "ip netns add " + internet_,
        "ip netns exec " + router_ + " sysctl -qw net.ipv6.conf.default.accept_dad=0",
        "ip netns exec " + internet_ + " sysctl -qw net.ipv6.conf.default.accept_dad=0",
        r + "link add vi address " + kRouterMac + " type veth peer name eth0 address " +
            kInternetMac + " netns " + internet_,
        r + "addr add 11.22.33.1/24 dev vi",
        r + "addr add 192.168.77.1/24 dev vi",
        r + "addr add 10.77.0.1/24 dev vi",
        r + "addr add 172.20.0.1/24 dev vi",
        r + "addr add 2a00:1122::1/64 dev vi nodad",
        i + "addr add 11.22.33.44/24 dev eth0",
        i + "addr add 192.168.77.7/24 dev eth0",
        i + "addr add 10.77.0.7/24 dev eth0",
        i + "addr add 172.20.0.7/24 dev eth0",
        i + "addr add 2a00:1122::44/64 dev eth0 nodad",
        r + "link set lo up",
        r + "link set vi up",
        i + "link set lo up",
        i + "link set eth0 up",
        // Fixed neighbours spare the first IPv6 packet a lost solicitation.
        r + "-6 neigh add 2a00:1122::44 lladdr " + kInternetMac + " dev vi",
        i + "-6 neigh add 2a00:1122::1 lladdr " + kRouterMac + " dev eth0",
    };
  }

  UniqueFd connectFromRouter(int type, const Endpoint& to, uint32_t mark = 0) {
    ScopedNetns in(router_);
    EXPECT_TRUE(in.ok()) << in.error();
    return in.ok() ? StartConnect(type, to, mark) : UniqueFd();
  }

  // Sets up routing inside the router namespace.
  void setupRouting(const std::string& tcp, const std::string& udp, const std::string& device) {
    ScopedNetns in(router_);
    ASSERT_TRUE(in.ok()) << in.error();
    auto setup = routing_.service.SetupRouting(tcp, udp, device);
    ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  }

  // A TCP connection from the router completes, and listener accepts it as seen.
  void expectArrives(Listener& listener, const Endpoint& to, const Endpoint& seen,
                     uint32_t mark = 0) {
    auto tcp = connectFromRouter(SOCK_STREAM, to, mark);
    ASSERT_TRUE(tcp.valid());
    EXPECT_EQ(FinishConnect(tcp, kWait), 0);
    EXPECT_EQ(listener.Accept(kWait), seen);
  }

  std::string inRouter(const std::string& command) {
    ScopedNetns in(router_);
    EXPECT_TRUE(in.ok()) << in.error();
    auto run = RunCommand(command);
    EXPECT_EQ(run.status, 0) << command << ": " << run.output;
    return run.output;
  }

  std::string router_, internet_;
  bool created_ = false;
  Listener web_;  // servers on the internet side
  Listener web6_;
  Listener dns_;
  RoutingServices routing_;
};

// The router's TCP to a public address, over IPv4 and IPv6, arrives at the
// core's redirect port and never at the real server.
TEST_F(RouterTrafficTest, RedirectSendsRouterTcpToTheRedirectPort) {
  Listener redirect, redirect6;
  {
    ScopedNetns in(router_);
    ASSERT_TRUE(in.ok()) << in.error();
    ASSERT_TRUE(redirect.Open(AF_INET, kRedirectPort, false));
    ASSERT_TRUE(redirect6.Open(AF_INET6, kRedirectPort, false));
  }
  ASSERT_NO_FATAL_FAILURE(setupRouting("redirect", "disable", ""));

  expectArrives(redirect, kPublicTcp, {"127.0.0.1", kRedirectPort});
  EXPECT_FALSE(web_.TcpPending());
  expectArrives(redirect6, kPublicTcp6, {"::1", kRedirectPort});
  EXPECT_FALSE(web6_.TcpPending());
}

// Private networks, the core's own connections, loopback and UDP pass as they are.
TEST_F(RouterTrafficTest, RedirectLeavesLocalMarkedAndUdpTraffic) {
  Listener redirect, local;
  {
    ScopedNetns in(router_);
    ASSERT_TRUE(in.ok()) << in.error();
    ASSERT_TRUE(redirect.Open(AF_INET, kRedirectPort, false));
    ASSERT_TRUE(local.Open(AF_INET, kTcpPort, false));
  }
  ASSERT_NO_FATAL_FAILURE(setupRouting("redirect", "disable", ""));

  for (const char* address : {"192.168.77.7", "10.77.0.7", "172.20.0.7"}) {
    SCOPED_TRACE(address);
    const Endpoint to{address, kTcpPort};
    expectArrives(web_, to, to);
  }
  expectArrives(web_, kPublicTcp, kPublicTcp, kMihomoMark);
  const Endpoint loopback{"127.0.0.1", kTcpPort};
  expectArrives(local, loopback, loopback);

  auto udp = connectFromRouter(SOCK_DGRAM, {kPublicTcp.address, kUdpPort});
  ASSERT_TRUE(udp.valid());
  ASSERT_TRUE(SendDatagram(udp));
  EXPECT_TRUE(dns_.ReceiveOriginal(kWait).has_value());
  EXPECT_FALSE(redirect.TcpPending());
  EXPECT_FALSE(redirect.UdpPending());
}

// With the core's TUN device up, unmarked TCP and UDP from the router to an
// outside address are routed into the device; marked packets and private
// destinations keep their usual route.
TEST_F(RouterTrafficTest, TunRoutesRouterTrafficIntoTheDevice) {
  TunDevice tun;
  {
    ScopedNetns in(router_);
    ASSERT_TRUE(in.ok()) << in.error();
    ASSERT_TRUE(tun.Open("qmtun0")) << std::strerror(errno);
  }
  inRouter("ip link set qmtun0 up");
  ASSERT_NO_FATAL_FAILURE(setupRouting("tun", "tun", "qmtun0"));

  EXPECT_NE(inRouter("ip route get 11.22.33.44 mark 200").find("dev qmtun0"), std::string::npos);
  EXPECT_NE(inRouter("ip route get 11.22.33.44 mark 0x100").find("dev vi"), std::string::npos);

  auto tcp = connectFromRouter(SOCK_STREAM, kPublicTcp);
  ASSERT_TRUE(tcp.valid());
  EXPECT_TRUE(tun.AwaitIpv4(nft::kTcp, kPublicTcp.address, kWait));
  auto udp = connectFromRouter(SOCK_DGRAM, {kPublicTcp.address, kUdpPort});
  ASSERT_TRUE(udp.valid());
  ASSERT_TRUE(SendDatagram(udp));
  EXPECT_TRUE(tun.AwaitIpv4(nft::kUdp, kPublicTcp.address, kWait));
  EXPECT_FALSE(web_.TcpPending());
  EXPECT_FALSE(dns_.UdpPending());

  expectArrives(web_, kPublicTcp, kPublicTcp, kMihomoMark);
  const Endpoint lan{"192.168.77.7", kTcpPort};
  expectArrives(web_, lan, lan);
}

}  // namespace
}  // namespace qm::routing
