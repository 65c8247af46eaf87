/*
 * Builds and tears down the TPROXY diversion. Setup stores the TCP and UDP modes and queues on the
 * caller's connection one inet table holding address sets, a prerouting chain and an output chain.
 * The sets come before the chains and rows because the rows refer to them through the SetRef
 * values addSets returns. Nothing reaches the kernel until the caller flushes. Policy routing is
 * separate and goes over rtnetlink: addPolicyRouting gives routeTable_ a local route via lo and
 * adds an fwmark rule pointing to that table. Cleanup removes both on connections of its own, and
 * Pieces reads back what the kernel holds.
 */
#include "routing/tproxy_service.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <utility>

#include "common/log.h"
#include "routing/constants.h"
#include "routing/nft/steps.h"
#include "routing/reserved_sets.h"
#include "routing/rtnl/route_socket.h"

namespace qm::routing {
namespace {

using namespace nft;  // the row vocabulary: l4proto, markIs, counter, accept...

// Inet covers IPv4 and IPv6 in one table, so each row that matches an address set first tests
// nfproto, and a set is only compared with addresses of its own family.
constexpr Family kFamily = Family::kInet;

// Each reserved set is an interval set in the TPROXY table so that its elements can be ranges;
// keyLen is the address size in bytes, 4 for IPv4 and 16 for IPv6.
SetSpec reservedSet(std::string_view name, uint32_t keyType, uint32_t keyLen) {
  return SetSpec{.family = kFamily,
                 .table = std::string(kTproxyTable),
                 .name = std::string(name),
                 .keyType = keyType,
                 .keyLen = keyLen,
                 .flags = kSetInterval};
}

// Appends rather than inserts, so rows run in the order they are queued; moving a call changes
// which verdict a packet meets first.
void queueRow(Connection& conn, std::string_view chain, std::initializer_list<Step> steps) {
  conn.AddRule(makeRule(kFamily, kTproxyTable, chain, steps));
}

// Destinations in the bypass prefixes leave the chain here, ahead of the final marking rows that
// follow this call in both chains.
void queueBypassPrefixRows(Connection& conn, std::string_view chain, const BypassSets& bypass) {
  queueRow(conn, chain, {nfprotoIpv4(), ipv4DaddrIn(bypass.ipv4), counter(), returnVerdict()});
  queueRow(conn, chain, {nfprotoIpv6(), ipv6DaddrIn(*bypass.ipv6), counter(), returnVerdict()});
}

}  // namespace

TProxyService::TProxyService(uint32_t tproxyMark, uint32_t mihomoMark, uint16_t tproxyPort,
                             uint32_t routeTable, uint32_t rulePref, uint32_t tproxyFwMask,
                             SocketPool* pool)
    : tproxyMark_(tproxyMark),
      mihomoMark_(mihomoMark),
      tproxyPort_(tproxyPort),
      routeTable_(routeTable),
      rulePref_(rulePref),
      tproxyFwMask_(tproxyFwMask),
      pool_(pool) {}

// The modes are stored before createRules because the row builders read tcpMode_ and udpMode_
// instead of taking them as arguments. A mode other than kModeTproxy leaves that protocol without
// marking rows, but the table and chains are still created.
Result<> TProxyService::Setup(Connection& conn, const std::string& tcpMode,
                              const std::string& udpMode) {
  tcpMode_ = tcpMode;
  udpMode_ = udpMode;
  if (auto created = createRules(conn); !created) {
    return Wrap("failed to create TPROXY rules", std::move(created.error()));
  }
  logger::Info("TPROXY setup successful");
  return {};
}

Result<> TProxyService::createRules(Connection& conn) {
  logger::Debug("TPROXY: Creating table");
  // The table is queued first because the sets and chains queued after it name it.
  conn.AddTable(kFamily, kTproxyTable);
  auto sets = addSets(conn);
  if (!sets) return std::unexpected(std::move(sets.error()));
  conn.AddChain({kFamily, std::string(kTproxyTable), std::string(kManglePrerouting), "filter",
                 Hook::kPrerouting, kPriorityMangle});
  conn.AddChain({kFamily, std::string(kTproxyTable), std::string(kMangleOutput), "route",
                 Hook::kOutput, kPriorityMangle});
  addPreroutingRules(conn, *sets);
  addOutputRules(conn, *sets);
  logger::Info("TPROXY nftables rules created successfully");
  return {};
}

// Each set is queued with AddSet and filled right after it. The first failure returns at once;
// whatever was queued before it stays on conn and only takes effect if the caller flushes.
Result<TProxyService::Sets> TProxyService::addSets(Connection& conn) {
  Sets sets;
  logger::Debug("TPROXY: Creating reserved_ip set");
  const SetSpec ip4 = reservedSet(kReservedIpSet, kTypeIpv4Addr, 4);
  auto ref = conn.AddSet(ip4);
  if (!ref) {
    logger::Error("TPROXY: Failed to add reserved_ip set: {}", ref.error().Text());
    return std::unexpected(std::move(ref.error()));
  }
  sets.reservedIp = *ref;
  // The last range ends at the top of the address space, so its interval-end
  // element has an all-zero key. The kernel takes it as it is (checked on 6.18:
  // accepted, and 224.0.0.1 up to 255.255.255.255 match while 0.0.0.0/8 still
  // does), so the elements go out exactly as built.
  if (auto added = conn.AddSetElements(ip4, sets.reservedIp, getReservedIPv4()); !added) {
    logger::Error("TPROXY: Failed to add reserved_ip elements: {}", added.error().Text());
    return std::unexpected(std::move(added.error()));
  }

  logger::Debug("TPROXY: Creating reserved_ip6 set");
  const SetSpec ip6 = reservedSet(kReservedIp6Set, kTypeIpv6Addr, 16);
  ref = conn.AddSet(ip6);
  if (!ref) {
    logger::Error("TPROXY: Failed to add reserved_ip6 set: {}", ref.error().Text());
    return std::unexpected(std::move(ref.error()));
  }
  sets.reservedIp6 = *ref;
  if (auto added = conn.AddSetElements(ip6, sets.reservedIp6, getReservedIPv6()); !added) {
    logger::Error("TPROXY: Failed to add reserved_ip6 elements: {}", added.error().Text());
    return std::unexpected(std::move(added.error()));
  }

  // The address types (local, broadcast, anycast, multicast) the chains let pass.
  const SetSpec types = fibLocalTypesSet(kFamily, kTproxyTable);
  // The same spec is queued once per chain, and each copy gets the same elements; the loop only
  // decides which SetRef ends up where.
  for (SetRef* target : {&sets.preroutingLocalTypes, &sets.outputLocalTypes}) {
    auto typesRef = conn.AddSet(types);
    if (!typesRef) return std::unexpected(std::move(typesRef.error()));
    if (auto added = conn.AddSetElements(types, *typesRef, fibLocalTypes()); !added) {
      return std::unexpected(std::move(added.error()));
    }
    *target = *typesRef;
  }
  // bypass_ is whatever the last SetBypass stored; without a call it is a default-constructed
  // Bypass.
  auto bypass = AddBypassSets(conn, kFamily, kTproxyTable, bypass_);
  if (!bypass) return std::unexpected(std::move(bypass.error()));
  sets.bypass = std::move(*bypass);
  return sets;
}

// Packets from other hosts, and the router's own after their trip through lo.
void TProxyService::addPreroutingRules(Connection& conn, const Sets& sets) {
  const bool tcp = tcpMode_ == kModeTproxy;
  const bool udp = udpMode_ == kModeTproxy;
  const std::string_view chain = kManglePrerouting;

  // UDP to kQuicPort is rejected as host-unreachable ahead of every other row, whatever the modes,
  // so it is never diverted.
  queueRow(conn, chain, {l4proto(kUdp), udpDport(kQuicPort), rejectHostUnreachable()});
  // Packets already carrying mihomoMark_ return untouched before any marking row can reach them.
  queueRow(conn, chain, {markIs(mihomoMark_), returnVerdict()});
  // The router's own packets, marked in the output chain and looped back through lo.
  if (tcp) {
    // The mark is compared under tproxyFwMask_, so bits outside the mask may differ: with a mask
    // of 0xff and a mark of 0x1, a packet marked 0x101 still matches.
    queueRow(conn, chain,
             {iifname(kLoopback), l4proto(kTcp), markMasked(tproxyFwMask_, tproxyMark_),
              tproxyToPort(tproxyPort_), counter(), accept()});
  }
  if (udp) {
    queueRow(conn, chain,
             {iifname(kLoopback), l4proto(kUdp), markMasked(tproxyFwMask_, tproxyMark_),
              tproxyToPort(tproxyPort_), counter(), accept()});
  }
  // Reply-direction packets of tracked connections return, so only the original direction of a
  // flow is diverted.
  queueRow(conn, chain, {ctDirectionReply(), counter(), returnVerdict()});
  queueRow(conn, chain, {fibDaddrTypeIn(sets.preroutingLocalTypes), counter(), returnVerdict()});
  queueRow(conn, chain, {nfprotoIpv4(), ipv4DaddrIn(sets.reservedIp), counter(), returnVerdict()});
  queueRow(conn, chain, {nfprotoIpv6(), ipv6DaddrIn(sets.reservedIp6), counter(), returnVerdict()});
  // VPNs and containers: what comes in by their interfaces, or is routed out by them.
  queueRow(conn, chain, {iifnameIn(sets.bypass.interfaces), counter(), returnVerdict()});
  // This tests the output interface of the fib lookup for the destination, which catches forwarded
  // packets headed for a bypass interface even though they arrived on another one.
  queueRow(conn, chain, {fibDaddrOifnameIn(sets.bypass.interfaces), counter(), returnVerdict()});
  queueBypassPrefixRows(conn, chain, sets.bypass);
  // The catch-all rows: a TCP or UDP packet that passed every return above gets the whole
  // tproxyMark_ and is handed to tproxyPort_.
  if (tcp) {
    queueRow(conn, chain,
             {l4proto(kTcp), counter(), setMark(tproxyMark_), tproxyToPort(tproxyPort_), accept()});
  }
  if (udp) {
    queueRow(conn, chain,
             {l4proto(kUdp), counter(), setMark(tproxyMark_), tproxyToPort(tproxyPort_), accept()});
  }
}

// Packets the router sends itself: the mark reroutes them through lo (the
// chain has type route), where prerouting hands them to the core.
void TProxyService::addOutputRules(Connection& conn, const Sets& sets) {
  const bool tcp = tcpMode_ == kModeTproxy;
  const bool udp = udpMode_ == kModeTproxy;
  const std::string_view chain = kMangleOutput;

  // The same order as prerouting, minus the loopback rows; bypass interfaces are tested on the
  // interface a packet leaves by.
  queueRow(conn, chain, {l4proto(kUdp), udpDport(kQuicPort), rejectHostUnreachable()});
  queueRow(conn, chain, {markIs(mihomoMark_), returnVerdict()});
  queueRow(conn, chain, {ctDirectionReply(), counter(), returnVerdict()});
  queueRow(conn, chain, {fibDaddrTypeIn(sets.outputLocalTypes), counter(), returnVerdict()});
  queueRow(conn, chain, {nfprotoIpv4(), ipv4DaddrIn(sets.reservedIp), counter(), returnVerdict()});
  queueRow(conn, chain, {nfprotoIpv6(), ipv6DaddrIn(sets.reservedIp6), counter(), returnVerdict()});
  queueRow(conn, chain, {oifnameIn(sets.bypass.interfaces), counter(), returnVerdict()});
  queueBypassPrefixRows(conn, chain, sets.bypass);
  // There is no tproxy statement here; the mark set here is what the loopback rows of prerouting
  // test.
  if (tcp) queueRow(conn, chain, {l4proto(kTcp), counter(), setMark(tproxyMark_), accept()});
  if (udp) queueRow(conn, chain, {l4proto(kUdp), counter(), setMark(tproxyMark_), accept()});
}

Result<> TProxyService::addPolicyRouting() {
  auto sock = rtnl::RouteSocket::Open();
  if (!sock) return Wrap("failed to get lo interface", std::move(sock.error()));
  auto lo = sock->LinkIndex(kLoopback);
  if (!lo) return Wrap("failed to get lo interface", std::move(lo.error()));

  // For each family, ReplaceRoute makes the table's route local via lo, so a packet that the rule
  // sends there is delivered to the host instead of being forwarded.
  for (int family : {AF_INET, AF_INET6}) {
    (void)sock->ReplaceRoute({family, routeTable_, RTN_LOCAL, RT_SCOPE_HOST, RTPROT_BOOT, *lo});
    // One rule however often this runs; one that is there already stays, so
    // a restore never takes away a rule that was in place.
    const rtnl::MarkRule rule{family, rulePref_, tproxyMark_, tproxyFwMask_, routeTable_};
    // Cases: a count of 1 keeps the rule; 0 adds one; 3 deletes three times and then adds, leaving
    // one; a failed count skips the deletes and adds once.
    auto have = sock->CountRules(rule);
    if (have && *have == 1) continue;
    for (size_t i = 0; have && i < *have; ++i) (void)sock->DeleteRule(rule);
    (void)sock->AddRule(rule);
  }
  logger::Info("TPROXY policy routing configured successfully");
  return {};
}

// Deletes one rule per family, then every route of routeTable_. Every error is dropped, so
// whatever part exists is removed and nothing is reported.
void TProxyService::delPolicyRouting() {
  auto sock = rtnl::RouteSocket::Open();
  if (!sock) return;
  for (int family : {AF_INET, AF_INET6}) {
    (void)sock->DeleteRule({family, rulePref_, tproxyMark_, tproxyFwMask_, routeTable_});
  }
  for (int family : {AF_INET, AF_INET6}) (void)sock->DeleteTableRoutes(family, routeTable_);
}

// Opens its own connection from pool_, so the removal commits here and not on the caller's
// connection. The flush is skipped when queueing failed or queued nothing.
void TProxyService::deleteRules() {
  auto conn = Connection::Open(pool_);
  if (!conn) return;
  if (auto queued = QueueRemoval(*conn); !queued || conn->batch().empty()) return;
  (void)conn->Flush();  // fails when the table went meanwhile, which is fine
}

Result<> TProxyService::QueueRemoval(Connection& conn) {
  return QueueTableRemoval(conn, kFamily, kTproxyTable);
}

// Starts from the table pieces read through pool_, then adds each family's rule and route pieces;
// any failure returns at once, without a partial footprint.
Result<Footprint> TProxyService::Pieces() {
  auto pieces = TablePieces(pool_, kFamily, kTproxyTable);
  if (!pieces) return pieces;
  auto sock = rtnl::RouteSocket::Open();
  if (!sock) return std::unexpected(std::move(sock.error()));
  for (int family : {AF_INET, AF_INET6}) {
    const rtnl::MarkRule rule{family, rulePref_, tproxyMark_, tproxyFwMask_, routeTable_};
    if (auto added = AddPolicyPieces(*pieces, *sock, rule); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return pieces;
}

// Always reports success, since both steps swallow their errors; the table goes before the policy
// routing.
Result<> TProxyService::Cleanup(Connection* /*conn*/) {
  deleteRules();
  delPolicyRouting();
  logger::Info("TPROXY cleanup successful");
  return {};
}

// Static, so the elements can be built without a service; the flag is false for the IPv4 blocks
// and true for the IPv6 ones.
std::vector<SetElement> TProxyService::getReservedIPv4() {
  return buildReservedSetElements(kReservedIpv4Blocks, false);
}

std::vector<SetElement> TProxyService::getReservedIPv6() {
  return buildReservedSetElements(kReservedIpv6Blocks, true);
}

}  // namespace qm::routing
