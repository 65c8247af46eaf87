/*
 * Builds nft::Changes batches in memory and checks their serialized bytes against batches written
 * out by hand with the test_support byte helpers. Each test records tables, sets, elements, chains
 * and rules in a fixed order. batchBytes serializes the batch and passes it through withoutSeq.
 * expectedBatch wraps the hand-written messages in the begin and end markers, in the same order as
 * the Changes calls. Set ids 1, 2 and 3 in the expected messages follow the order of the AddSet
 * calls, so moving an AddSet renumbers every later reference.
 */
#include <gtest/gtest.h>
// glibc's first: the kernel's headers then leave out what it defines already.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "nft_bytes.h"
#include "routing/constants.h"
#include "routing/nft/changes.h"
#include "routing/nft/steps.h"
#include "routing/reserved_sets.h"

// Whole batches as they go to the kernel, begin and end markers included:
// the table, sets, elements, chains and rows of a small TPROXY set-up, and
// the insertions and removals TUN mode makes. Built without a socket.
namespace qm::routing {
namespace {

using namespace test_support;
using nft::Family;

// The table named in every Changes call and every expected message; the two must agree byte for
// byte.
constexpr std::string_view kTable = "quillmarsh_tproxy";

// Every reserved set is inet, lives in kTable and carries kSetInterval, which is why its elements
// appear below as start and end pairs.
nft::SetSpec reservedSet(std::string_view name, uint32_t keyType, uint32_t keyLen) {
  return {Family::kInet, std::string(kTable), std::string(name), keyType, keyLen, nft::kSetInterval};
}

// The actual batch is serialized and then passed through withoutSeq before the comparison.
Bytes batchBytes(const nft::Changes& changes) { return withoutSeq(changes.batch().Serialize()); }

// Messages go between the markers in the order given, so this list must follow the order of the
// Changes calls.
Bytes expectedBatch(const std::vector<Bytes>& messages) {
  return cat({batchMarker(NFNL_MSG_BATCH_BEGIN), cat(messages), batchMarker(NFNL_MSG_BATCH_END)});
}

// An address of the test's own writing: 16 bytes, the first two given.
Bytes ipv6Prefix(uint16_t first) { return cat({be16(first), zeros(14)}); }

// One mark, one port, two reserved blocks per family: every kind of message
// and every step of the TPROXY rows.
TEST(NftSetupBytes, TproxyTableSetsChainsAndRows) {
  using namespace nft;
  // Changes keeps each addition in call order; that order is the order of messages in the batch.
  Changes changes;
  changes.AddTable(Family::kInet, kTable);

  const SetSpec ip4 = reservedSet(kReservedIpSet, kTypeIpv4Addr, 4);
  // AddSet returns a reference only on success. The rows below pass the dereferenced value, so the
  // ASSERT must come first.
  auto ip4Ref = changes.AddSet(ip4);
  ASSERT_TRUE(ip4Ref.has_value());
  const std::array<std::string_view, 2> blocks4 = {"10.0.0.0/8", "224.0.0.0/3"};
  ASSERT_TRUE(
      changes.AddSetElements(ip4, *ip4Ref, buildReservedSetElements(blocks4, false)).has_value());

  const SetSpec ip6 = reservedSet(kReservedIp6Set, kTypeIpv6Addr, 16);
  auto ip6Ref = changes.AddSet(ip6);
  ASSERT_TRUE(ip6Ref.has_value());
  // fc00::/7 ends at fe00::. ff00::/8 reaches the top of the space, so its end wraps to sixteen
  // zero bytes.
  const std::array<std::string_view, 2> blocks6 = {"fc00::/7", "ff00::/8"};
  ASSERT_TRUE(changes.AddSetElements(ip6, *ip6Ref, buildReservedSetElements(blocks6, true)).has_value());

  // The third set, id 3, holds four route types in host order. Its lookup below uses the name
  // "__set%d", while the reserved sets are looked up by their own names.
  const SetSpec types = fibLocalTypesSet(Family::kInet, kTable);
  auto typesRef = changes.AddSet(types);
  ASSERT_TRUE(typesRef.has_value());
  ASSERT_TRUE(changes.AddSetElements(types, *typesRef, fibLocalTypes()).has_value());

  // Both chains sit at mangle priority; prerouting is of type filter, output of type route.
  const ChainSpec prerouting{Family::kInet, std::string(kTable), std::string(kManglePrerouting),
                             "filter", Hook::kPrerouting, kPriorityMangle};
  const ChainSpec output{Family::kInet, std::string(kTable), std::string(kMangleOutput), "route",
                         Hook::kOutput, kPriorityMangle};
  changes.AddChain(prerouting);
  changes.AddChain(output);
  // Appends a rule to the named chain. Each step expands, in order, into one or more expressions
  // of the expected rule.
  auto row = [&](const ChainSpec& chain, std::initializer_list<Step> steps) {
    changes.AddRule(makeRule(Family::kInet, kTable, chain.name, steps));
  };
  // udpDport becomes a 2-byte transport-header load at offset 2 compared with 443; the reject
  // carries code 1.
  row(prerouting, {l4proto(kUdp), udpDport(kQuicPort), rejectHostUnreachable()});
  // markIs(kMihomoMark) turns into a plain mark load compared with host32(0x100).
  row(prerouting, {markIs(kMihomoMark), returnVerdict()});
  // markMasked expands to a mark load, a bitwise with mask 0xFF and xor 0, and a compare;
  // tproxyToPort loads the port into a register before the tproxy expression.
  row(prerouting, {iifname(kLoopback), l4proto(kTcp), markMasked(kTproxyFwMask, kTproxyMark),
                   tproxyToPort(kTproxyPort), counter(), accept()});
  row(prerouting, {ctDirectionReply(), counter(), returnVerdict()});
  // The fib expression yields the destination's address type, which is then looked up in set 3.
  row(prerouting, {fibDaddrTypeIn(*typesRef), counter(), returnVerdict()});
  // nfprotoIpv4 guards the 4-byte load at network-header offset 16, and only then is the reserved
  // set looked up.
  row(prerouting, {nfprotoIpv4(), ipv4DaddrIn(*ip4Ref), counter(), returnVerdict()});
  row(prerouting, {nfprotoIpv6(), ipv6DaddrIn(*ip6Ref), counter(), returnVerdict()});
  // setMark expands to a mark load, a bitwise with mask 0 and xor mark, and a mark set. Here
  // counter comes before it, and the expected expressions keep that position.
  row(prerouting, {l4proto(kTcp), counter(), setMark(kTproxyMark), tproxyToPort(kTproxyPort), accept()});
  row(output, {l4proto(kUdp), counter(), setMark(kTproxyMark), accept()});

  // The kernel's view, written out: marks and address types in host order,
  // the port 7894 (0x1ed6) and the addresses in network order.
  const Bytes mark = host32(0x80);
  const Bytes port = be16(0x1ED6);
  auto rule = [](std::string_view chain, const std::vector<Bytes>& exprs) {
    return newRule(Family::kInet, kTable, chain, exprs);
  };
  // Short names keep the expected rows below readable.
  const std::string_view P = kManglePrerouting, O = kMangleOutput;
  const Bytes expected = expectedBatch({
      newTable(Family::kInet, kTable),
      newSet(ip4, 1),
      newSetElements(ip4, 1,
                     {{{10, 0, 0, 0}}, {{11, 0, 0, 0}, true}, {{224, 0, 0, 0}}, {{0, 0, 0, 0}, true}}),
      newSet(ip6, 2),
      newSetElements(ip6, 2,
                     {{ipv6Prefix(0xFC00)}, {ipv6Prefix(0xFE00), true}, {ipv6Prefix(0xFF00)},
                      {zeros(16), true}}),
      newSet(types, 3),
      newSetElements(types, 3,
                     {{host32(RTN_LOCAL)}, {host32(RTN_BROADCAST)}, {host32(RTN_ANYCAST)},
                      {host32(RTN_MULTICAST)}}),
      newChain(prerouting),
      newChain(output),
      rule(P, {meta(NFT_META_L4PROTO), cmpEq(u8(IPPROTO_UDP)),
               payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2), cmpEq(be16(443)),
               reject(NFT_REJECT_ICMP_UNREACH, 1)}),
      rule(P, {meta(NFT_META_MARK), cmpEq(host32(0x100)), verdict(NFT_RETURN)}),
      rule(P, {meta(NFT_META_IIFNAME), cmpEq(strz("lo")), meta(NFT_META_L4PROTO), cmpEq(u8(IPPROTO_TCP)),
               meta(NFT_META_MARK), bitwise(host32(0xFF), host32(0)), cmpEq(mark), immediate(port),
               tproxy(), counterAtZero(), verdict(NF_ACCEPT)}),
      rule(P, {ct(NFT_CT_DIRECTION), cmpEq(u8(1)), counterAtZero(), verdict(NFT_RETURN)}),
      rule(P, {fib(NFTA_FIB_F_DADDR, NFT_FIB_RESULT_ADDRTYPE), lookup("__set%d", 3), counterAtZero(),
               verdict(NFT_RETURN)}),
      rule(P, {meta(NFT_META_NFPROTO), cmpEq(u8(NFPROTO_IPV4)),
               payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4), lookup("reserved_ip", 1), counterAtZero(),
               verdict(NFT_RETURN)}),
      rule(P, {meta(NFT_META_NFPROTO), cmpEq(u8(NFPROTO_IPV6)),
               payload(NFT_PAYLOAD_NETWORK_HEADER, 24, 16), lookup("reserved_ip6", 2), counterAtZero(),
               verdict(NFT_RETURN)}),
      rule(P, {meta(NFT_META_L4PROTO), cmpEq(u8(IPPROTO_TCP)), counterAtZero(), meta(NFT_META_MARK),
               bitwise(host32(0), mark), metaSet(NFT_META_MARK), immediate(port), tproxy(),
               verdict(NF_ACCEPT)}),
      rule(O, {meta(NFT_META_L4PROTO), cmpEq(u8(IPPROTO_UDP)), counterAtZero(), meta(NFT_META_MARK),
               bitwise(host32(0), mark), metaSet(NFT_META_MARK), verdict(NF_ACCEPT)}),
  });
  // The whole batch is compared at once, so any extra, missing or reordered message fails this
  // check.
  EXPECT_PRED_FORMAT2(SameBytes, batchBytes(changes), expected);
}

// What TUN mode sends besides appended rows: an IPv4 table, a rule inserted
// at the head of fw4's chain with its marker as user data, a rule deleted by
// its 64-bit handle, and the removal of a table.
TEST(NftSetupBytes, TunInsertionsAndRemovals) {
  using namespace nft;
  Changes changes;
  changes.AddTable(Family::kIpv4, kTunTable);
  changes.AddRule(makeRule(Family::kIpv4, kTunTable, kTunOutput,
                           {ipv4DaddrMasked(0xFFFF0000, 0xC0A80000), accept()}));
  changes.AddRule(makeRule(Family::kIpv4, kTunTable, kTunOutput,
                           {markIs(0), l4proto(kUdp), setMarkImmediate(kTunMark), accept()}));
  changes.InsertRule(makeRule(Family::kInet, kFw4Table, kFw4Srcnat, kTunPostroutingMarker,
                              {nfprotoIpv4(), oifname("Meta"), counter(), returnVerdict()}));
  changes.DelRule({Family::kInet, std::string(kFw4Table), std::string(kFw4Forward)},
                  0x0102030405060708);
  changes.DelTable(Family::kIpv4, kTunTable);

  const std::string marker(kTunPostroutingMarker);
  const Bytes expected = expectedBatch({
      newTable(Family::kIpv4, kTunTable),
      newRule(Family::kIpv4, kTunTable, kTunOutput,
              {payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4), bitwise({255, 255, 0, 0}, zeros(4)),
               cmpEq({192, 168, 0, 0}), verdict(NF_ACCEPT)}),
      newRule(Family::kIpv4, kTunTable, kTunOutput,
              {meta(NFT_META_MARK), cmpEq(host32(0)), meta(NFT_META_L4PROTO), cmpEq(u8(IPPROTO_UDP)),
               immediate(host32(200)), metaSet(NFT_META_MARK), verdict(NF_ACCEPT)}),
      // Inserted: no NLM_F_APPEND, so the kernel puts it first.
      nftMessage(NFT_MSG_NEWRULE, NLM_F_CREATE, Family::kInet,
                 {attr(NFTA_RULE_TABLE, strz("fw4")), attr(NFTA_RULE_CHAIN, strz("srcnat")),
                  attr(NFTA_RULE_USERDATA, Bytes(marker.begin(), marker.end())),
                  nest(NFTA_RULE_EXPRESSIONS,
                       {meta(NFT_META_NFPROTO), cmpEq(u8(NFPROTO_IPV4)), meta(NFT_META_OIFNAME),
                        cmpEq(strz("Meta")), counterAtZero(), verdict(NFT_RETURN)})}),
      nftMessage(NFT_MSG_DELRULE, 0, Family::kInet,
                 {attr(NFTA_RULE_TABLE, strz("fw4")), attr(NFTA_RULE_CHAIN, strz("forward")),
                  attr(NFTA_RULE_HANDLE, be64(0x0102030405060708))}),
      delTable(Family::kIpv4, kTunTable),
  });
  EXPECT_PRED_FORMAT2(SameBytes, batchBytes(changes), expected);
}

}  // namespace
}  // namespace qm::routing
