#pragma once

#include <array>
#include <span>
#include <string_view>
#include <cstdint>
#include <vector>

#include "routing/nft/types.h"

// The destination ranges TPROXY mode never hands to the core: addresses that
// are local, private, documentation or otherwise not on the public internet.
namespace qm::routing {

inline constexpr std::array<std::string_view, 14> kReservedIpv4Blocks = {
    "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",
};

inline constexpr std::array<std::string_view, 14> kReservedIpv6Blocks = {
    "::/128",    "::1/128",   "::ffff:0:0/96", "64:ff9b::/96",  "64:ff9b:1::/48",
    "100::/64",  "2001::/32", "2001:20::/28",  "2001:db8::/32", "2002::/16",
    "5f00::/16", "fc00::/7",  "fe80::/10",     "ff00::/8",
};

// Turns CIDR blocks into the elements of an interval set: the blocks are
// reduced to their networks, sorted, merged where they overlap or touch, and
// each range becomes a start element followed by an interval-end element
// holding the first address after it. A range reaching the top of the address
// space ends in an all-zero key. Texts that do not parse, and blocks of the
// other family, are skipped.
std::vector<nft::SetElement> buildReservedSetElements(std::span<const std::string_view> cidrs,
                                                      bool ipv6);

// A range of set keys: its first key, and the first key after it, as
// big-endian numbers of the key's length (all zeros: it reaches the top).
struct KeyRange {
  std::vector<uint8_t> start;
  std::vector<uint8_t> end;
};
// The ranges sorted and merged where they overlap or touch, as the elements
// of an interval set.
std::vector<nft::SetElement> buildIntervalElements(std::vector<KeyRange> ranges);

}  // namespace qm::routing
