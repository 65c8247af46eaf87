#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "routing/nft/rule.h"
#include "routing/nft/types.h"

// The pieces a firewall row is made of, each a short run of expressions, so a
// mode service can write its rows as lists: {l4proto(kUdp), udpDport(443), reject()}.
// Values are given in host terms; each step converts to the kernel's byte order.
namespace qm::routing::nft {

using Step = std::function<void(Rule&)>;

inline constexpr uint8_t kTcp = 6;   // IPPROTO_TCP
inline constexpr uint8_t kUdp = 17;  // IPPROTO_UDP

// Matches.
Step l4proto(uint8_t protocol);
Step nfprotoIpv4();
Step nfprotoIpv6();
Step udpDport(uint16_t port);
Step iifname(std::string_view name);
Step oifname(std::string_view name);
Step markIs(uint32_t mark);
Step markMasked(uint32_t mask, uint32_t value);  // mark AND mask == value, over 4 bytes
Step ctDirectionReply();
Step fibDaddrTypeIn(const SetRef& addressTypes);  // set built by fibLocalTypesSet
Step ipv4DaddrIn(const SetRef& set);
Step ipv6DaddrIn(const SetRef& set);
Step ipv4DaddrMasked(uint32_t maskHost, uint32_t networkHost);  // dst AND mask == network
// Interface names in a set of kTypeIfname keys: the one a packet came in by,
// the one it leaves by, and the one the main routing table sends its
// destination to (prerouting, input and forward only).
Step iifnameIn(const SetRef& set);
Step oifnameIn(const SetRef& set);
Step fibDaddrOifnameIn(const SetRef& set);

// Statements.
Step counter();
Step setMark(uint32_t mark);  // mark = (mark AND 0) XOR value, written back
Step setMarkImmediate(uint32_t mark);  // the value loaded as it is and written as the mark
Step tproxyToPort(uint16_t port);
Step redirectToPort(uint16_t port);
Step rejectHostUnreachable();  // ICMP (or ICMPv6) destination unreachable, code 1
Step accept();
Step returnVerdict();

// The anonymous constant set of FIB address types local, broadcast, anycast
// and multicast, and its four elements.
SetSpec fibLocalTypesSet(Family family, std::string_view table);
std::vector<SetElement> fibLocalTypes();

Rule makeRule(Family family, std::string_view table, std::string_view chain,
              std::initializer_list<Step> steps);
// The same rule with the marker bytes as its user data.
Rule makeRule(Family family, std::string_view table, std::string_view chain,
              std::string_view userData, std::initializer_list<Step> steps);

}  // namespace qm::routing::nft
