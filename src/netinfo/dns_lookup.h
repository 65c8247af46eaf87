#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace qm::netinfo {

// A name's addresses by family, each list in the resolver's order.
struct DomainAddresses {
  std::vector<std::string> ipv4;  // dotted decimal; IPv4-mapped IPv6 addresses land here
  std::vector<std::string> ipv6;  // RFC 5952 text
};

// Resolves a name with the system resolver (hosts file and DNS, as the
// system is configured); an address literal resolves to itself. Blocks for as
// long as the resolver takes, within its own time limits: call it off the
// event loop. Safe on any thread.
[[nodiscard]] Result<DomainAddresses> ResolveDomain(const std::string& domain);

}  // namespace qm::netinfo
