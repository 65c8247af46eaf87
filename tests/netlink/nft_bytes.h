#pragma once

// nftables messages and expressions as the kernel reads them, laid out with
// netlink_bytes.h. Every number an nftables attribute carries is big-endian;
// register data (compared values, masks, immediates, set keys) is what the
// kernel's expression puts into or reads from a register, so its order is
// named by the caller: host32 for the packet mark, be16 for a port.

#include <netinet/in.h>  // before the kernel's headers, which then leave out what it defines
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "netlink_bytes.h"
#include "routing/nft/types.h"

namespace qm::routing::test_support {

constexpr uint32_t kReg1 = NFT_REG_1;

// A 32-bit nftables attribute.
inline Bytes attr32(uint16_t type, uint32_t v) { return attr(type, be32(v)); }
// Register data, wrapped as the kernel's struct nft_data attributes expect.
inline Bytes dataValue(uint16_t type, const Bytes& data) {
  return nest(type, {attr(NFTA_DATA_VALUE, data)});
}

// A message of the nftables subsystem as the batch holds it: the batch asks
// an ack for each, and the resource id of nfgenmsg is zero.
inline Bytes nftMessage(uint16_t msgType, uint16_t flags, nft::Family family,
                        const std::vector<Bytes>& attrs) {
  const Bytes nfgen = cat({u8(static_cast<uint8_t>(family)), u8(NFNETLINK_V0), be16(0)});
  return nlmsg(static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msgType),
               static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags), cat({nfgen, cat(attrs)}));
}

// The begin and end markers around a batch: family unspecified, and the
// subsystem the batch is for as resource id, big-endian.
inline Bytes batchMarker(uint16_t type) {
  return nlmsg(type, NLM_F_REQUEST,
               cat({u8(AF_UNSPEC), u8(NFNETLINK_V0), be16(NFNL_SUBSYS_NFTABLES)}));
}

// Expressions: one element of a rule's expression list each.
inline Bytes expr(std::string_view name, const std::vector<Bytes>& data) {
  return nest(NFTA_LIST_ELEM, {attr(NFTA_EXPR_NAME, strz(name)), nest(NFTA_EXPR_DATA, data)});
}
inline Bytes meta(uint32_t key, uint32_t dreg = kReg1) {
  return expr("meta", {attr32(NFTA_META_KEY, key), attr32(NFTA_META_DREG, dreg)});
}
inline Bytes metaSet(uint32_t key, uint32_t sreg = kReg1) {
  return expr("meta", {attr32(NFTA_META_KEY, key), attr32(NFTA_META_SREG, sreg)});
}
inline Bytes cmp(uint32_t op, const Bytes& data, uint32_t sreg = kReg1) {
  return expr("cmp", {attr32(NFTA_CMP_SREG, sreg), attr32(NFTA_CMP_OP, op),
                      dataValue(NFTA_CMP_DATA, data)});
}
inline Bytes cmpEq(const Bytes& data) { return cmp(NFT_CMP_EQ, data); }
// reg = (reg AND mask) XOR xorValue
inline Bytes bitwise(const Bytes& mask, const Bytes& xorValue, uint32_t reg = kReg1) {
  return expr("bitwise", {attr32(NFTA_BITWISE_SREG, reg), attr32(NFTA_BITWISE_DREG, reg),
                          attr32(NFTA_BITWISE_LEN, static_cast<uint32_t>(mask.size())),
                          dataValue(NFTA_BITWISE_MASK, mask), dataValue(NFTA_BITWISE_XOR, xorValue)});
}
inline Bytes payload(uint32_t base, uint32_t offset, uint32_t len, uint32_t dreg = kReg1) {
  return expr("payload", {attr32(NFTA_PAYLOAD_DREG, dreg), attr32(NFTA_PAYLOAD_BASE, base),
                          attr32(NFTA_PAYLOAD_OFFSET, offset), attr32(NFTA_PAYLOAD_LEN, len)});
}
inline Bytes lookup(std::string_view set, uint32_t setId, uint32_t sreg = kReg1) {
  return expr("lookup", {attr32(NFTA_LOOKUP_SREG, sreg), attr(NFTA_LOOKUP_SET, strz(set)),
                         attr32(NFTA_LOOKUP_SET_ID, setId)});
}
inline Bytes fib(uint32_t flags, uint32_t result, uint32_t dreg = kReg1) {
  return expr("fib", {attr32(NFTA_FIB_FLAGS, flags), attr32(NFTA_FIB_RESULT, result),
                      attr32(NFTA_FIB_DREG, dreg)});
}
inline Bytes ct(uint32_t key, uint32_t dreg = kReg1) {
  return expr("ct", {attr32(NFTA_CT_KEY, key), attr32(NFTA_CT_DREG, dreg)});
}
inline Bytes counterAtZero() {
  return expr("counter", {attr(NFTA_COUNTER_BYTES, be64(0)), attr(NFTA_COUNTER_PACKETS, be64(0))});
}
inline Bytes immediate(const Bytes& data, uint32_t dreg = kReg1) {
  return expr("immediate",
              {attr32(NFTA_IMMEDIATE_DREG, dreg), dataValue(NFTA_IMMEDIATE_DATA, data)});
}
inline Bytes verdict(int32_t code) {
  const Bytes verdictCode = attr32(NFTA_VERDICT_CODE, static_cast<uint32_t>(code));
  return expr("immediate", {attr32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT),
                            nest(NFTA_IMMEDIATE_DATA, {nest(NFTA_DATA_VERDICT, {verdictCode})})});
}
// Family unspecified: one rule serves IPv4 and IPv6 alike.
inline Bytes tproxy(uint32_t portReg = kReg1) {
  return expr("tproxy",
              {attr32(NFTA_TPROXY_FAMILY, NFPROTO_UNSPEC), attr32(NFTA_TPROXY_REG_PORT, portReg)});
}
inline Bytes reject(uint32_t type, uint8_t code) {
  return expr("reject", {attr32(NFTA_REJECT_TYPE, type), attr(NFTA_REJECT_ICMP_CODE, u8(code))});
}
inline Bytes redir(uint32_t portReg = kReg1) {
  return expr("redir", {attr32(NFTA_REDIR_REG_PROTO_MIN, portReg)});
}

// Objects.
inline Bytes newTable(nft::Family family, std::string_view name) {
  return nftMessage(NFT_MSG_NEWTABLE, NLM_F_CREATE, family, {attr(NFTA_TABLE_NAME, strz(name))});
}
inline Bytes delTable(nft::Family family, std::string_view name) {
  return nftMessage(NFT_MSG_DELTABLE, 0, family, {attr(NFTA_TABLE_NAME, strz(name))});
}
inline Bytes newChain(const nft::ChainSpec& c) {
  // The priority is signed: -150 goes out as ff ff ff 6a.
  const Bytes hook =
      nest(NFTA_CHAIN_HOOK, {attr32(NFTA_HOOK_HOOKNUM, static_cast<uint32_t>(c.hook)),
                             attr32(NFTA_HOOK_PRIORITY, static_cast<uint32_t>(c.priority))});
  return nftMessage(NFT_MSG_NEWCHAIN, NLM_F_CREATE, c.family,
                    {attr(NFTA_CHAIN_TABLE, strz(c.table)), attr(NFTA_CHAIN_NAME, strz(c.name)), hook,
                     attr(NFTA_CHAIN_TYPE, strz(c.type))});
}
inline Bytes newSet(const nft::SetSpec& s, uint32_t id) {
  return nftMessage(NFT_MSG_NEWSET, NLM_F_CREATE, s.family,
                    {attr(NFTA_SET_TABLE, strz(s.table)), attr(NFTA_SET_NAME, strz(s.name)),
                     attr32(NFTA_SET_FLAGS, s.flags), attr32(NFTA_SET_KEY_TYPE, s.keyType),
                     attr32(NFTA_SET_KEY_LEN, s.keyLen), attr32(NFTA_SET_ID, id)});
}
// An element of an interval set: a range's first key, or with intervalEnd
// the first key after it.
struct Element {
  Bytes key;
  bool intervalEnd = false;
};
inline Bytes newSetElements(const nft::SetSpec& s, uint32_t id,
                            const std::vector<Element>& elements) {
  std::vector<Bytes> list;
  for (const auto& e : elements) {
    std::vector<Bytes> attrs;
    if (e.intervalEnd) attrs.push_back(attr32(NFTA_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END));
    attrs.push_back(dataValue(NFTA_SET_ELEM_KEY, e.key));
    // The kernel ignores the type of a list element; libnftnl numbers them from 1.
    list.push_back(nest(static_cast<uint16_t>(list.size() + 1), attrs));
  }
  return nftMessage(NFT_MSG_NEWSETELEM, NLM_F_CREATE, s.family,
                    {attr(NFTA_SET_ELEM_LIST_SET, strz(s.name)), attr32(NFTA_SET_ELEM_LIST_SET_ID, id),
                     attr(NFTA_SET_ELEM_LIST_TABLE, strz(s.table)),
                     nest(NFTA_SET_ELEM_LIST_ELEMENTS, list)});
}
// A rule appended to its chain.
inline Bytes newRule(nft::Family family, std::string_view table, std::string_view chain,
                     const std::vector<Bytes>& exprs) {
  return nftMessage(NFT_MSG_NEWRULE, NLM_F_APPEND | NLM_F_CREATE, family,
                    {attr(NFTA_RULE_TABLE, strz(table)), attr(NFTA_RULE_CHAIN, strz(chain)),
                     nest(NFTA_RULE_EXPRESSIONS, exprs)});
}

}  // namespace qm::routing::test_support
