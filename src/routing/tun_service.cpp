#include "routing/tun_service.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "common/log.h"
#include "routing/nft/steps.h"

namespace qm::routing {
namespace {

using namespace nft;  // the row vocabulary: l4proto, iifname, markIs, accept...

constexpr Family kFamily = Family::kIpv4;

// The kernel's answer when the rule or route is there already: such a set-up
// goes on as if it had added it.
bool alreadyExists(const Error& error) {
  std::string text = error.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("file exists") != std::string::npos;
}

void queueRow(Connection& conn, std::string_view chain, std::initializer_list<Step> steps) {
  conn.AddRule(makeRule(kFamily, kTunTable, chain, steps));
}

// Each fw4 rule goes to the head of its chain, above fw4's own.
void insertFw4Row(Connection& conn, std::string_view chain, std::string_view marker,
                  std::initializer_list<Step> steps) {
  conn.InsertRule(makeRule(Family::kInet, kFw4Table, chain, marker, steps));
}

}  // namespace

TUNService::TUNService(std::string_view tunDevice, uint32_t tunTableID, uint32_t tunMark,
                       SocketPool* pool, TunDeviceWait deviceWait)
    : tunDevice_(tunDevice),
      tunTableID_(tunTableID),
      tunMark_(tunMark),
      pool_(pool),
      deviceWait_(deviceWait) {}

rtnl::MarkRule TUNService::policyRule() const {
  return {AF_INET, kTunRulePref, tunMark_, kTunFwMask, tunTableID_};
}

rtnl::DefaultRoute TUNService::defaultRoute(int ifindex) const {
  return {AF_INET, tunTableID_, RTN_UNICAST, RT_SCOPE_UNIVERSE, RTPROT_BOOT, ifindex};
}

Result<> TUNService::Setup(Connection& conn, const std::string& tcpMode, const std::string& udpMode,
                           const std::string& device) {
  if (!device.empty()) tunDevice_ = device;
  useOpenWrtFw_ = detectOpenWrtFw4();
  if (useOpenWrtFw_) {
    logger::Info("Detected OpenWrt fw4, using fw4 chains for TUN routing");
  } else {
    logger::Info("Using standalone nftables table for TUN routing");
  }

  logger::Debug("TUN: Creating routing table");
  if (auto created = createRoutingTable(); !created) {
    logger::Error("TUN: createRoutingTable failed: {}", created.error().Text());
    return Wrap("failed to create routing table", std::move(created.error()));
  }
  logger::Debug("TUN: createRoutingTable completed");

  logger::Debug("TUN: Creating nftables rules");
  if (auto created = createRules(conn, tcpMode, udpMode); !created) {
    logger::Error("TUN: createRules failed: {}", created.error().Text());
    return Wrap("failed to create TUN rules", std::move(created.error()));
  }
  logger::Debug("TUN: createRules completed");
  return {};
}

bool TUNService::detectOpenWrtFw4() {
  auto conn = Connection::Open(pool_);
  if (!conn) return false;
  auto found = conn->HasTable(Family::kInet, kFw4Table);
  return found && *found;
}

Result<int> TUNService::waitForDevice(rtnl::RouteSocket& sock) {
  Result<int> index = Fail("no lookup made");
  for (int attempt = 0; attempt < deviceWait_.attempts; ++attempt) {
    index = sock.LinkIndex(tunDevice_);
    if (index) return index;
    std::this_thread::sleep_for(deviceWait_.interval);
  }
  return Wrap("TUN device " + tunDevice_ + " not found after waiting", std::move(index.error()));
}

Result<> TUNService::createRoutingTable() {
  auto sock = rtnl::RouteSocket::Open();
  if (!sock) return std::unexpected(std::move(sock.error()));
  auto ifindex = waitForDevice(*sock);
  if (!ifindex) return std::unexpected(std::move(ifindex.error()));

  if (auto added = sock->AddRule(policyRule()); !added && !alreadyExists(added.error())) {
    return Wrap("failed to add routing rule", std::move(added.error()));
  }
  if (auto added = sock->AddRoute(defaultRoute(*ifindex));
      !added && !alreadyExists(added.error())) {
    return Wrap("failed to add route", std::move(added.error()));
  }
  logger::Info("TUN routing table created successfully");
  return {};
}

Result<> TUNService::createRules(Connection& conn, const std::string& tcpMode,
                                 const std::string& udpMode) {
  if (useOpenWrtFw_) return createOpenWrtFw4Rules(conn, tcpMode, udpMode);
  return createMarkingRules(conn, tcpMode, udpMode);
}

// Not gated by the modes: the device carries whatever the core sends into it.
Result<> TUNService::createOpenWrtFw4Rules(Connection& conn, const std::string& tcpMode,
                                           const std::string& udpMode) {
  auto chains = conn.ListChains(Family::kInet, kFw4Table);
  if (!chains) return Wrap("failed to list chains", std::move(chains.error()));
  auto has = [&](std::string_view name) {
    return std::any_of(chains->begin(), chains->end(),
                       [&](const ChainInfo& c) { return c.name == name; });
  };
  if (!has(kFw4Forward) || !has(kFw4Input) || !has(kFw4Srcnat)) {
    return Fail("fw4 chains not found");
  }

  const std::string& dev = tunDevice_;
  insertFw4Row(conn, kFw4Forward, kTunForwardOutMarker,
               {l4proto(kTcp), oifname(dev), counter(), accept()});
  insertFw4Row(conn, kFw4Forward, kTunForwardOutMarker,
               {l4proto(kUdp), oifname(dev), counter(), accept()});
  insertFw4Row(conn, kFw4Forward, kTunForwardInMarker,
               {l4proto(kTcp), iifname(dev), counter(), accept()});
  insertFw4Row(conn, kFw4Forward, kTunForwardInMarker,
               {l4proto(kUdp), iifname(dev), counter(), accept()});
  insertFw4Row(conn, kFw4Input, kTunInputMarker, {l4proto(kTcp), iifname(dev), counter(), accept()});
  insertFw4Row(conn, kFw4Input, kTunInputMarker, {l4proto(kUdp), iifname(dev), counter(), accept()});
  // Returning from srcnat skips fw4's masquerading for what leaves through the device.
  insertFw4Row(conn, kFw4Srcnat, kTunPostroutingMarker,
               {nfprotoIpv4(), oifname(dev), counter(), returnVerdict()});

  return createMarkingRules(conn, tcpMode, udpMode);
}

Result<> TUNService::createMarkingRules(Connection& conn, const std::string& tcpMode,
                                        const std::string& udpMode) {
  const bool tcp = tcpMode == kModeTun;
  const bool udp = udpMode == kModeTun;
  conn.AddTable(kFamily, kTunTable);
  auto bypass = AddBypassSets(conn, kFamily, kTunTable, bypass_);
  if (!bypass) return std::unexpected(std::move(bypass.error()));
  conn.AddChain({kFamily, std::string(kTunTable), std::string(kTunPrerouting), "filter",
                 Hook::kPrerouting, kPriorityMangle});
  addMarkingRows(conn, kTunPrerouting, false, tcp, udp, *bypass);
  // Type route: the kernel routes a packet again once this chain has marked it.
  conn.AddChain({kFamily, std::string(kTunTable), std::string(kTunOutput), "route", Hook::kOutput,
                 kPriorityMangle});
  addMarkingRows(conn, kTunOutput, true, tcp, udp, *bypass);
  logger::Info("TUN nftables rules created successfully");
  return {};
}

// The same rows in both chains; output tests the interface a packet leaves
// by, prerouting the one it arrived on.
void TUNService::addMarkingRows(Connection& conn, std::string_view chain, bool output, bool tcp,
                                bool udp, const BypassSets& bypass) {
  auto ifname = output ? oifname : iifname;
  queueRow(conn, chain, {ifname(kLoopback), accept()});
  queueRow(conn, chain, {ifname(tunDevice_), accept()});
  for (const auto& net : kLocalIpv4Networks) {
    queueRow(conn, chain, {ipv4DaddrMasked(net.mask, net.network), accept()});
  }
  // VPNs and containers: unmarked, they keep to the main table. Packets from
  // other hosts are also matched by the interface their route leaves by.
  queueRow(conn, chain, {(output ? oifnameIn : iifnameIn)(bypass.interfaces), accept()});
  if (!output) queueRow(conn, chain, {fibDaddrOifnameIn(bypass.interfaces), accept()});
  queueRow(conn, chain, {ipv4DaddrIn(bypass.ipv4), accept()});
  // A packet that carries a mark already (the core's own, TPROXY's) keeps it.
  if (tcp) queueRow(conn, chain, {markIs(0), l4proto(kTcp), setMarkImmediate(tunMark_), accept()});
  if (udp) queueRow(conn, chain, {markIs(0), l4proto(kUdp), setMarkImmediate(tunMark_), accept()});
}

Result<> TUNService::Cleanup(Connection* /*conn*/) {
  logger::Debug("TUN: Cleaning up routing rules");
  if (auto sock = rtnl::RouteSocket::Open()) {
    (void)sock->DeleteRule(policyRule());
    // Every route of the table goes, whatever device it names: the device
    // an earlier run set up may not be the one configured now.
    (void)sock->DeleteTableRoutes(AF_INET, tunTableID_);
  }
  logger::Debug("TUN: Deleting nftables rules");
  deleteRules();
  logger::Info("TUN cleanup successful");
  return {};
}

// One batch for the table and the fw4 rules. fw4 is searched whatever the last
// Setup found, so rules an earlier run of the server left there go too; and
// the table is deleted only when it exists, so its absence cannot make the
// kernel refuse the batch and keep the fw4 rules.
void TUNService::deleteRules() {
  auto conn = Connection::Open(pool_);
  if (!conn) return;
  auto exists = conn->HasTable(kFamily, kTunTable);
  if (!exists || *exists) conn->DelTable(kFamily, kTunTable);
  queueFw4Deletions(*conn);
  (void)conn->Flush();
}

Result<> TUNService::QueueRemoval(Connection& conn) {
  if (auto queued = QueueTableRemoval(conn, kFamily, kTunTable); !queued) return queued;
  queueFw4Deletions(conn);
  return {};
}

Result<size_t> TUNService::countFw4Rules(Connection& conn) {
  auto chains = conn.ListChains(Family::kInet, kFw4Table);
  if (!chains) return std::unexpected(std::move(chains.error()));
  size_t count = 0;
  for (const auto& chain : *chains) {
    auto rules = conn.ListRules(chain);
    if (!rules) return std::unexpected(std::move(rules.error()));
    count += std::ranges::count_if(*rules, [](const RuleInfo& rule) {
      return rule.userData.find(kTunFw4Marker) != std::string::npos;
    });
  }
  return count;
}

Result<Footprint> TUNService::Pieces() {
  Footprint pieces;
  auto conn = Connection::Open(pool_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto added = AddTablePieces(pieces, *conn, kFamily, kTunTable); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (useOpenWrtFw_) {
    auto fw4 = countFw4Rules(*conn);
    if (!fw4) return std::unexpected(std::move(fw4.error()));
    pieces.push_back({"our rules in fw4", *fw4, {}});
  }
  auto sock = rtnl::RouteSocket::Open();
  if (!sock) return std::unexpected(std::move(sock.error()));
  if (auto added = AddPolicyPieces(pieces, *sock, policyRule()); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return pieces;
}

// Every chain of fw4 is searched, and every rule whose user data holds the
// marker goes, whoever put it there.
void TUNService::queueFw4Deletions(Connection& conn) {
  auto chains = conn.ListChains(Family::kInet, kFw4Table);
  if (!chains) return;
  for (const auto& chain : *chains) {
    auto rules = conn.ListRules(chain);
    if (!rules) continue;
    for (const auto& rule : *rules) {
      if (rule.userData.find(kTunFw4Marker) != std::string::npos) conn.DelRule(chain, rule.handle);
    }
  }
}

}  // namespace qm::routing
