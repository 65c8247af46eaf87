#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "routing/bypass.h"
#include "routing/footprint.h"
#include "routing/constants.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"
#include "routing/rtnl/route_socket.h"

namespace qm::routing {

// How often, and how far apart, the TUN set-up looks for the device.
struct TunDeviceWait {
  int attempts = kTunDeviceAttempts;
  std::chrono::milliseconds interval = kTunDeviceInterval;
};

// TUN mode: steers IPv4 TCP and UDP, each when its mode is "tun", into the
// core's TUN device. Owns an ip rule that sends packets marked tunMark to
// table tunTableID, that table's default route into the device, the nftables
// table quillmarsh_tun whose prerouting and output chains put the mark on
// unmarked packets, and, on OpenWrt with fw4, seven rules at the head of fw4's
// chains that let the device's traffic through and keep it from being
// masqueraded. One caller at a time.
class TUNService {
 public:
  // The pool, when given, supplies the sockets of the connections this
  // service opens itself and must outlive it.
  TUNService(std::string_view tunDevice, uint32_t tunTableID, uint32_t tunMark,
             nft::SocketPool* pool = nullptr, TunDeviceWait deviceWait = {});

  virtual ~TUNService() = default;

  // Virtual so that tests of the orchestrator can record the calls.
  // Adds the ip rule and the route at once (waiting for the device), and queues
  // the nftables changes on conn, which take effect when the caller flushes it.
  // A non-empty device replaces the stored name for all later calls.
  [[nodiscard]] virtual Result<> Setup(nft::Connection& conn, const std::string& tcpMode,
                                       const std::string& udpMode, const std::string& device);
  // Removes whatever of this mode exists, fw4 rules of earlier runs included;
  // reports nothing. The nftables part commits on a connection of its own.
  [[nodiscard]] virtual Result<> Cleanup(nft::Connection* conn);

  // The table, the fw4 rules, the ip rule and the route as the kernel holds them now.
  [[nodiscard]] virtual Result<Footprint> Pieces();
  // Queues the removal of the table, when it exists, and of our rules in fw4 on conn.
  [[nodiscard]] Result<> QueueRemoval(nft::Connection& conn);

  // The traffic the next Setup leaves alone.
  void SetBypass(Bypass bypass) { bypass_ = std::move(bypass); }

  const std::string& tunDevice() const { return tunDevice_; }
  // Whether the last Setup found fw4.
  bool useOpenWrtFw() const { return useOpenWrtFw_; }

  // True when the kernel holds an inet table named fw4, OpenWrt's firewall.
  bool detectOpenWrtFw4();

 private:
  [[nodiscard]] Result<> createRoutingTable();
  [[nodiscard]] Result<> createRules(nft::Connection& conn, const std::string& tcpMode,
                                     const std::string& udpMode);
  [[nodiscard]] Result<> createOpenWrtFw4Rules(nft::Connection& conn, const std::string& tcpMode,
                                               const std::string& udpMode);
  [[nodiscard]] Result<> createMarkingRules(nft::Connection& conn, const std::string& tcpMode,
                                            const std::string& udpMode);
  void addMarkingRows(nft::Connection& conn, std::string_view chain, bool output, bool tcp,
                      bool udp, const BypassSets& bypass);
  void deleteRules();
  void queueFw4Deletions(nft::Connection& conn);
  [[nodiscard]] Result<size_t> countFw4Rules(nft::Connection& conn);
  [[nodiscard]] Result<int> waitForDevice(rtnl::RouteSocket& sock);

  rtnl::MarkRule policyRule() const;
  rtnl::DefaultRoute defaultRoute(int ifindex) const;

  std::string tunDevice_;
  const uint32_t tunTableID_;
  const uint32_t tunMark_;
  nft::SocketPool* const pool_;
  const TunDeviceWait deviceWait_;
  bool useOpenWrtFw_ = false;
  Bypass bypass_;
};

}  // namespace qm::routing
