/*
 * Provides Steps, callables that each append a short run of expressions to a Rule, and makeRule,
 * which applies them in order to build a whole rule. Each matching step loads a packet, metadata,
 * conntrack or fib value into register 1 and then compares or looks it up, so it uses the register
 * only within itself. Values become the bytes the kernel compares. The mark and route types are in
 * host order, ports and addresses in network order, and interface names end in a NUL. The file
 * also defines the anonymous constant set of route types that fibDaddrTypeIn looks up.
 */
#include "routing/nft/steps.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "routing/nft/expr.h"

namespace qm::routing::nft {
namespace {

// Byte offsets of the destination address in the network header and of the
// destination port in the transport header.
constexpr uint32_t kIpv4DaddrOffset = 16;
// In IPv6 the destination comes after 8 bytes of fixed fields and the 16-byte source, so it starts
// at 24.
constexpr uint32_t kIpv6DaddrOffset = 24;
constexpr uint32_t kDportOffset = 2;
constexpr uint8_t kCtDirReply = 1;           // IP_CT_DIR_REPLY
constexpr uint8_t kIcmpHostUnreachable = 1;  // ICMP_HOST_UNREACH, ICMPV6_ADDR_UNREACH

// The packet mark and other host-order numbers travel as their 4 native bytes.
std::array<uint8_t, 4> hostBytes(uint32_t v) {
  std::array<uint8_t, 4> b{};
  // memcpy keeps the machine's byte order, so on a little-endian host 0x10 becomes the bytes 10 00
  // 00 00.
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// htonl comes first, so 0xC0A80101 becomes the bytes C0 A8 01 01 on any host.
std::array<uint8_t, 4> netBytes32(uint32_t v) { return hostBytes(htonl(v)); }

std::array<uint8_t, 2> netBytes16(uint16_t v) {
  // Port 53 becomes the bytes 00 35.
  uint16_t be = htons(v);
  std::array<uint8_t, 2> b{};
  std::memcpy(b.data(), &be, sizeof be);
  return b;
}

// Interface names are compared with their terminating NUL.
std::vector<uint8_t> nameBytes(std::string_view name) {
  std::vector<uint8_t> b(name.begin(), name.end());
  // With the NUL, "eth0" is compared as 5 bytes, so it does not also match a longer name that
  // begins with eth0.
  b.push_back(0);
  return b;
}

Step ifname(uint32_t key, std::string_view name) {
  // The bytes are captured by value, so the Step still has them after the caller's name storage is
  // gone.
  return [key, bytes = nameBytes(name)](Rule& r) {
    addMeta(r, key, NFT_REG_1);
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, bytes);
  };
}

Step nfproto(uint8_t family) {
  return [family](Rule& r) {
    addMeta(r, NFT_META_NFPROTO, NFT_REG_1);
    // The protocol is a single byte, taken from the copy the lambda owns.
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, std::span(&family, 1));
  };
}

Step daddrIn(uint32_t offset, uint32_t len, const SetRef& set) {
  return [offset, len, set](Rule& r) {
    // Loads len bytes of the destination address and matches when they are an element of set.
    addPayload(r, NFT_PAYLOAD_NETWORK_HEADER, offset, len, NFT_REG_1);
    addLookup(r, NFT_REG_1, set);
  };
}

}  // namespace

Step l4proto(uint8_t protocol) {
  return [protocol](Rule& r) {
    addMeta(r, NFT_META_L4PROTO, NFT_REG_1);
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, std::span(&protocol, 1));
  };
}

Step nfprotoIpv4() { return nfproto(NFPROTO_IPV4); }
Step nfprotoIpv6() { return nfproto(NFPROTO_IPV6); }

Step udpDport(uint16_t port) {
  return [portBe = netBytes16(port)](Rule& r) {
    // Loads the two port bytes at offset 2 of the transport header; this step does not check which
    // protocol the packet has.
    addPayload(r, NFT_PAYLOAD_TRANSPORT_HEADER, kDportOffset, portBe.size(), NFT_REG_1);
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, portBe);
  };
}

Step iifname(std::string_view name) { return ifname(NFT_META_IIFNAME, name); }
Step oifname(std::string_view name) { return ifname(NFT_META_OIFNAME, name); }

Step markIs(uint32_t mark) {
  return [mark](Rule& r) {
    addMeta(r, NFT_META_MARK, NFT_REG_1);
    // The mark is compared in host order, as meta loads it.
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, hostBytes(mark));
  };
}

Step markMasked(uint32_t mask, uint32_t value) {
  return [mask, value](Rule& r) {
    addMeta(r, NFT_META_MARK, NFT_REG_1);
    // With xor 0 the register becomes mark AND mask: markMasked(0xFF00, 0x0100) matches 0x0100 and
    // 0x12340156, but not 0x0200.
    addBitwise(r, NFT_REG_1, hostBytes(mask), hostBytes(0));
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, hostBytes(value));
  };
}

Step ctDirectionReply() {
  return [](Rule& r) {
    addCt(r, NFT_CT_DIRECTION, NFT_REG_1);
    // Matches only packets that travel in the reply direction of their connection.
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, std::span(&kCtDirReply, 1));
  };
}

Step fibDaddrTypeIn(const SetRef& addressTypes) {
  return [addressTypes](Rule& r) {
    // fib reports the route type of the destination address, which is then looked up in
    // addressTypes, such as the set filled by fibLocalTypes.
    addFib(r, NFTA_FIB_F_DADDR, NFT_FIB_RESULT_ADDRTYPE, NFT_REG_1);
    addLookup(r, NFT_REG_1, addressTypes);
  };
}

Step iifnameIn(const SetRef& set) {
  return [set](Rule& r) {
    addMeta(r, NFT_META_IIFNAME, NFT_REG_1);
    addLookup(r, NFT_REG_1, set);
  };
}

Step oifnameIn(const SetRef& set) {
  return [set](Rule& r) {
    addMeta(r, NFT_META_OIFNAME, NFT_REG_1);
    addLookup(r, NFT_REG_1, set);
  };
}

Step fibDaddrOifnameIn(const SetRef& set) {
  return [set](Rule& r) {
    // Matches when the route to the destination leaves through an interface whose name is in set.
    addFib(r, NFTA_FIB_F_DADDR, NFT_FIB_RESULT_OIFNAME, NFT_REG_1);
    addLookup(r, NFT_REG_1, set);
  };
}

Step ipv4DaddrIn(const SetRef& set) { return daddrIn(kIpv4DaddrOffset, 4, set); }
Step ipv6DaddrIn(const SetRef& set) { return daddrIn(kIpv6DaddrOffset, 16, set); }

Step ipv4DaddrMasked(uint32_t maskHost, uint32_t networkHost) {
  return [maskBe = netBytes32(maskHost), networkBe = netBytes32(networkHost)](Rule& r) {
    addPayload(r, NFT_PAYLOAD_NETWORK_HEADER, kIpv4DaddrOffset, 4, NFT_REG_1);
    addBitwise(r, NFT_REG_1, maskBe, hostBytes(0));
    addCmp(r, NFT_CMP_EQ, NFT_REG_1, networkBe);
  };
}

Step counter() {
  return [](Rule& r) { addCounter(r); };
}

Step setMark(uint32_t mark) {
  return [mark](Rule& r) {
    addMeta(r, NFT_META_MARK, NFT_REG_1);
    // A mask of 0 clears the old mark and the xor puts in the new one, so setMark(0x10) leaves
    // 0x10 whatever the mark was; the load before only fills the register.
    addBitwise(r, NFT_REG_1, hostBytes(0), hostBytes(mark));
    addMetaSet(r, NFT_META_MARK, NFT_REG_1);
  };
}

Step setMarkImmediate(uint32_t mark) {
  return [mark](Rule& r) {
    // Gives the same mark as setMark, with two expressions instead of three.
    addImmediate(r, NFT_REG_1, hostBytes(mark));
    addMetaSet(r, NFT_META_MARK, NFT_REG_1);
  };
}

Step tproxyToPort(uint16_t port) {
  return [portBe = netBytes16(port)](Rule& r) {
    // The port goes into register 1 in network order for tproxy to read; tproxy keeps the
    // destination address.
    addImmediate(r, NFT_REG_1, portBe);
    addTproxy(r, NFT_REG_1);
  };
}

Step redirectToPort(uint16_t port) {
  return [portBe = netBytes16(port)](Rule& r) {
    // The port goes into register 1 in network order for the redirect to read.
    addImmediate(r, NFT_REG_1, portBe);
    addRedirect(r, NFT_REG_1);
  };
}

Step rejectHostUnreachable() {
  // kIcmpHostUnreachable is the code, sent in an ICMP unreachable reply.
  return [](Rule& r) { addReject(r, NFT_REJECT_ICMP_UNREACH, kIcmpHostUnreachable); };
}

Step accept() {
  return [](Rule& r) { addVerdict(r, NF_ACCEPT); };
}

Step returnVerdict() {
  return [](Rule& r) { addVerdict(r, NFT_RETURN); };
}

SetSpec fibLocalTypesSet(Family family, std::string_view table) {
  // An anonymous, constant set in the given table, keyed by 4-byte fib address types and filled
  // with the elements from fibLocalTypes.
  return SetSpec{family, std::string(table),          "__set%d", kTypeFibAddr,
                 4,      kSetAnonymous | kSetConstant};
}

std::vector<SetElement> fibLocalTypes() {
  std::vector<SetElement> elements;
  for (uint32_t type : {RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST, RTN_MULTICAST}) {
    // Each route type is stored as a 4-byte host-order key, the form in which fib writes the
    // address type into the register.
    auto b = hostBytes(type);
    elements.push_back({{b.begin(), b.end()}, false});
  }
  return elements;
}

Rule makeRule(Family family, std::string_view table, std::string_view chain,
              std::initializer_list<Step> steps) {
  Rule rule(family, table, chain);
  // Steps run in list order, so their expressions appear in that order, and a failure in any step
  // stays in the rule's failed flag.
  for (const auto& step : steps) step(rule);
  return rule;
}

Rule makeRule(Family family, std::string_view table, std::string_view chain,
              std::string_view userData, std::initializer_list<Step> steps) {
  Rule rule = makeRule(family, table, chain, steps);
  // User data is set after the steps; a rule whose allocation failed ignores it.
  rule.SetUserData(userData);
  return rule;
}

}  // namespace qm::routing::nft
