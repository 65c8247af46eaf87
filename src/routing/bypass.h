#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "routing/nft/connection.h"
#include "routing/nft/types.h"

namespace qm::routing {

// Traffic that is never the proxy's, in every mode: what comes in by one of
// the interfaces, or goes out by one of them, or is addressed to one of the
// prefixes (VPNs and containers: Tailscale, ZeroTier, WireGuard, Docker).
struct Bypass {
  // Names; a trailing "*" stands for any rest ("wg*": wg0, wgvpn...).
  std::vector<std::string> interfaces;
  // IPv4 and IPv6 prefixes ("10.8.0.0/24", "fd7a:115c:a1e0::/48").
  std::vector<std::string> cidrs;

  bool operator==(const Bypass&) const = default;
};

// Why an entry cannot be used, or nothing when it can.
std::optional<std::string> BypassInterfaceProblem(std::string_view pattern);
std::optional<std::string> BypassCidrProblem(std::string_view cidr);

// The elements of the three interval sets the lists become.
struct BypassElements {
  std::vector<nft::SetElement> interfaces;
  std::vector<nft::SetElement> ipv4;
  std::vector<nft::SetElement> ipv6;
};
// Entries with a problem are left out.
BypassElements BuildBypassElements(const Bypass& bypass);

// The sets as a mode's table holds them. ipv6 is empty in a table of family
// ip, which has no IPv6 set.
struct BypassSets {
  nft::SetRef interfaces;
  nft::SetRef ipv4;
  std::optional<nft::SetRef> ipv6;
};

// The specifications of the sets in a table of this family.
std::vector<nft::SetSpec> BypassSetSpecs(nft::Family family, std::string_view table);

// Queues the sets with their elements on conn, in a table being created.
[[nodiscard]] Result<BypassSets> AddBypassSets(nft::Connection& conn, nft::Family family,
                                               std::string_view table, const Bypass& bypass);
// Queues on conn the replacement of the elements of the sets, which exist.
[[nodiscard]] Result<> ReplaceBypassElements(nft::Connection& conn, nft::Family family,
                                             std::string_view table, const Bypass& bypass);

}  // namespace qm::routing
