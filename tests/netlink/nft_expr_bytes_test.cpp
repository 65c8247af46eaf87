#include <gtest/gtest.h>
// glibc's first: the kernel's headers then leave out what it defines already.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_tuple_common.h>
#include <linux/netfilter/nf_tables.h>

#include <string>
#include <vector>

#include "nft_bytes.h"
#include "routing/constants.h"
#include "routing/nft/changes.h"
#include "routing/nft/expr.h"
#include "routing/nft/steps.h"

// The bytes of every nftables expression we emit, in a rule of its own,
// compared with the kernel's layout. Built without a socket, so the tests run
// wherever the binary runs, under qemu-user too.
namespace qm::routing {
namespace {

using namespace test_support;

// The one rule message the steps build, with its sequence number zeroed.
Bytes ruleBytes(const std::vector<nft::Step>& steps) {
  nft::Rule rule(nft::Family::kInet, "t", "c");
  for (const auto& step : steps) step(rule);
  nft::Changes changes;
  changes.AddRule(std::move(rule));
  const auto messages = changes.batch().Messages();
  if (messages.size() != 1) {
    ADD_FAILURE() << messages.size() << " messages built instead of one";
    return {};
  }
  return withoutSeq(messages[0]);
}

struct Case {
  const char* name;
  nft::Step step;
  std::vector<Bytes> exprs;
};

void expectRules(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_PRED_FORMAT2(SameBytes, ruleBytes({c.step}), newRule(nft::Family::kInet, "t", "c", c.exprs));
  }
}

// Attribute values go out big-endian whatever the machine. Registers,
// offsets, lengths and the set id are chosen to read differently in either
// order, so a value left in host order fails on little-endian machines.
TEST(NftExprBytes, EachBuilderLaysOutItsAttributes) {
  using namespace nft;
  const Bytes data = {0x12, 0x34, 0x56};
  const Bytes mask = {0xFF, 0x00, 0xF0, 0x0F};
  const Bytes xorValue = {0x01, 0x02, 0x03, 0x04};
  const SetRef set{"t", "reserved_ip", 0x0102};
  expectRules({
      {"meta", [](Rule& r) { addMeta(r, NFT_META_MARK, NFT_REG_2); }, {meta(NFT_META_MARK, NFT_REG_2)}},
      {"meta set", [](Rule& r) { addMetaSet(r, NFT_META_MARK, NFT_REG_3); },
       {metaSet(NFT_META_MARK, NFT_REG_3)}},
      {"cmp", [&](Rule& r) { addCmp(r, NFT_CMP_NEQ, NFT_REG_2, data); },
       {cmp(NFT_CMP_NEQ, data, NFT_REG_2)}},
      {"bitwise", [&](Rule& r) { addBitwise(r, NFT_REG_2, mask, xorValue); },
       {bitwise(mask, xorValue, NFT_REG_2)}},
      {"payload",
       [](Rule& r) { addPayload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 0x0203, 0x0405, NFT_REG_3); },
       {payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0x0203, 0x0405, NFT_REG_3)}},
      {"lookup", [&](Rule& r) { addLookup(r, NFT_REG_2, set); },
       {lookup("reserved_ip", 0x0102, NFT_REG_2)}},
      {"fib",
       [](Rule& r) { addFib(r, NFTA_FIB_F_DADDR | NFTA_FIB_F_IIF, NFT_FIB_RESULT_OIF, NFT_REG_3); },
       {fib(NFTA_FIB_F_DADDR | NFTA_FIB_F_IIF, NFT_FIB_RESULT_OIF, NFT_REG_3)}},
      {"ct", [](Rule& r) { addCt(r, NFT_CT_MARK, NFT_REG_2); }, {ct(NFT_CT_MARK, NFT_REG_2)}},
      {"counter", [](Rule& r) { addCounter(r); }, {counterAtZero()}},
      {"immediate data", [&](Rule& r) { addImmediate(r, NFT_REG_2, xorValue); },
       {immediate(xorValue, NFT_REG_2)}},
      {"verdict accept", [](Rule& r) { addVerdict(r, NF_ACCEPT); }, {verdict(NF_ACCEPT)}},
      {"verdict return", [](Rule& r) { addVerdict(r, NFT_RETURN); }, {verdict(NFT_RETURN)}},
      {"tproxy", [](Rule& r) { addTproxy(r, NFT_REG_3); }, {tproxy(NFT_REG_3)}},
      {"reject", [](Rule& r) { addReject(r, NFT_REJECT_ICMPX_UNREACH, 3); },
       {reject(NFT_REJECT_ICMPX_UNREACH, 3)}},
      {"redir", [](Rule& r) { addRedirect(r, NFT_REG_2); }, {redir(NFT_REG_2)}},
  });
}

// What each step puts in the register, in the order the kernel reads it: the
// packet mark and FIB address types as numbers of the machine, ports and IPv4
// addresses in network order, protocol numbers and the direction as one byte,
// interface names with their NUL.
TEST(NftExprBytes, StepsPutRegisterDataInTheKernelsByteOrder) {
  using namespace nft;
  const SetRef types{"t", "__set%d", 3};
  const SetRef ip4{"t", "reserved_ip", 1};
  const SetRef ip6{"t", "reserved_ip6", 2};
  expectRules({
      {"l4proto", l4proto(kUdp), {meta(NFT_META_L4PROTO), cmpEq(u8(IPPROTO_UDP))}},
      {"nfproto ipv4", nfprotoIpv4(), {meta(NFT_META_NFPROTO), cmpEq(u8(NFPROTO_IPV4))}},
      {"nfproto ipv6", nfprotoIpv6(), {meta(NFT_META_NFPROTO), cmpEq(u8(NFPROTO_IPV6))}},
      {"udp dport", udpDport(kQuicPort),
       {payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2), cmpEq(be16(443))}},
      {"iifname", iifname(kLoopback), {meta(NFT_META_IIFNAME), cmpEq(strz("lo"))}},
      {"oifname", oifname("Meta"), {meta(NFT_META_OIFNAME), cmpEq(strz("Meta"))}},
      {"mark", markIs(0x01020304), {meta(NFT_META_MARK), cmpEq(host32(0x01020304))}},
      {"masked mark", markMasked(kTproxyFwMask, kTproxyMark),
       {meta(NFT_META_MARK), bitwise(host32(0xFF), host32(0)), cmpEq(host32(0x80))}},
      {"ct direction", ctDirectionReply(), {ct(NFT_CT_DIRECTION), cmpEq(u8(IP_CT_DIR_REPLY))}},
      {"fib address type", fibDaddrTypeIn(types),
       {fib(NFTA_FIB_F_DADDR, NFT_FIB_RESULT_ADDRTYPE), lookup("__set%d", 3)}},
      {"ipv4 daddr in set", ipv4DaddrIn(ip4),
       {payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4), lookup("reserved_ip", 1)}},
      {"ipv6 daddr in set", ipv6DaddrIn(ip6),
       {payload(NFT_PAYLOAD_NETWORK_HEADER, 24, 16), lookup("reserved_ip6", 2)}},
      {"ipv4 daddr masked", ipv4DaddrMasked(0xFFF00000, 0xAC100000),
       {payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4), bitwise({0xFF, 0xF0, 0x00, 0x00}, zeros(4)),
        cmpEq({172, 16, 0, 0})}},
      {"counter", counter(), {counterAtZero()}},
      {"set mark", setMark(kTproxyMark),
       {meta(NFT_META_MARK), bitwise(host32(0), host32(0x80)), metaSet(NFT_META_MARK)}},
      {"set mark immediate", setMarkImmediate(kTunMark),
       {immediate(host32(200)), metaSet(NFT_META_MARK)}},
      {"tproxy to port", tproxyToPort(kTproxyPort), {immediate(be16(7894)), tproxy()}},
      {"redirect to port", redirectToPort(kRedirectPort), {immediate(be16(7891)), redir()}},
      {"reject", rejectHostUnreachable(), {reject(NFT_REJECT_ICMP_UNREACH, 1)}},
      {"accept", accept(), {verdict(NF_ACCEPT)}},
      {"return", returnVerdict(), {verdict(NFT_RETURN)}},
  });
}

}  // namespace
}  // namespace qm::routing
