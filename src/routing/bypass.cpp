/*
 * Turns a bypass list of interface name patterns and CIDR blocks into the elements of nftables
 * interval sets, and creates or refills those sets over a connection. Entries rejected by
 * BypassInterfaceProblem or BypassCidrProblem are skipped silently while building elements.
 * Interface patterns become byte-key ranges, and CIDRs are split by family and passed to
 * buildReservedSetElements. BypassSetSpecs fixes the set order as interface, IPv4, IPv6, leaving
 * IPv6 out for an IPv4-only family. elementsOf relies on that same order when AddBypassSets and
 * ReplaceBypassElements pair each spec with its elements.
 */
#include "routing/bypass.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "routing/constants.h"
#include "routing/reserved_sets.h"

namespace qm::routing {
namespace {

constexpr size_t kMaxNameLength = nft::kIfnameLen - 1;  // the kernel's IFNAMSIZ, less the NUL

// Any colon means IPv6, since an IPv4 text never contains one.
bool isIpv6(std::string_view cidr) { return cidr.find(':') != std::string_view::npos; }

// A bare address is a prefix of its whole length.
std::string withPrefix(std::string_view cidr) {
  if (cidr.find('/') != std::string_view::npos) return std::string(cidr);
  return std::string(cidr) + (isIpv6(cidr) ? "/128" : "/32");
}

// Adds one to a big-endian number; all 0xff becomes all zeros, the top.
void increment(std::vector<uint8_t>& key) {
  // Walks from the last byte; a byte that wraps to zero carries into the one before it, e.g.
  // {0x77,0x67,0xff} becomes {0x77,0x68,0x00}.
  for (size_t i = key.size(); i-- > 0;) {
    if (++key[i] != 0) return;
  }
}

// "wg*" covers every name that starts with "wg": from "wg" padded with zeros
// to "wg" padded with 0xff. A plain name is one key.
KeyRange interfaceRange(std::string_view pattern) {
  const bool wildcard = pattern.ends_with('*');
  const std::string_view name = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
  // Keys are zero padded to kIfnameLen bytes, so names of different lengths compare byte by byte.
  KeyRange range{std::vector<uint8_t>(nft::kIfnameLen, 0), {}};
  std::copy(name.begin(), name.end(), range.start.begin());
  range.end = range.start;
  if (wildcard) std::fill(range.end.begin() + static_cast<long>(name.size()), range.end.end(), 0xff);
  // The end is one past the last covered key. For "eth0" the first pad byte becomes 1, covering
  // exactly one key. For "wg*" the 0xff tail wraps to zeros and carries into the 'g', giving "wh"
  // followed by zeros.
  increment(range.end);
  return range;
}

std::vector<nft::SetElement> cidrElements(const std::vector<std::string>& cidrs, bool ipv6) {
  std::vector<std::string> blocks;
  for (const auto& cidr : cidrs) {
    // The check runs on the raw text before withPrefix, and blocks of the other family are left
    // for the other set.
    if (!BypassCidrProblem(cidr) && isIpv6(cidr) == ipv6) blocks.push_back(withPrefix(cidr));
  }
  // The views point into blocks, which lives until buildReservedSetElements returns.
  std::vector<std::string_view> views(blocks.begin(), blocks.end());
  return buildReservedSetElements(views, ipv6);
}

}  // namespace

std::optional<std::string> BypassInterfaceProblem(std::string_view pattern) {
  const std::string_view name = pattern.ends_with('*') ? pattern.substr(0, pattern.size() - 1) : pattern;
  // A bare "*" leaves an empty name, whose range would span every key.
  if (name.empty()) return "an empty name, which would take every interface";
  if (name.size() > kMaxNameLength) return "longer than an interface name can be (15 characters)";
  if (name == "." || name == "..") return "not an interface name";
  for (char c : name) {
    // Bytes from 0x80 upward pass; only slash, colon, star, space, controls and DEL are refused.
    if (c == '/' || c == ':' || c == '*' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return "not an interface name (\"*\" only at the end)";
  }
  return std::nullopt;
}

std::optional<std::string> BypassCidrProblem(std::string_view cidr) {
  const std::string block = withPrefix(cidr);
  const size_t slash = block.find('/');
  const std::string address = block.substr(0, slash);
  // withPrefix guarantees a slash, so slash + 1 is always in range.
  const std::string_view prefixText = std::string_view(block).substr(slash + 1);
  unsigned char bytes[16];
  const bool ipv6 = isIpv6(address);
  if (inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return "not an IP address";
  int prefix = -1;
  // The prefix must be all digits with nothing after them: "24" passes, while "24x", "" and "-1"
  // fail, and so does 33 for IPv4.
  auto [end, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  if (ec != std::errc() || end != prefixText.data() + prefixText.size() || prefix < 0 ||
      prefix > (ipv6 ? 128 : 32)) {
    return "not a prefix length";
  }
  return std::nullopt;
}

BypassElements BuildBypassElements(const Bypass& bypass) {
  std::vector<KeyRange> names;
  for (const auto& pattern : bypass.interfaces) {
    if (!BypassInterfaceProblem(pattern)) names.push_back(interfaceRange(pattern));
  }
  return BypassElements{buildIntervalElements(std::move(names)), cidrElements(bypass.cidrs, false),
                        cidrElements(bypass.cidrs, true)};
}

std::vector<nft::SetSpec> BypassSetSpecs(nft::Family family, std::string_view table) {
  auto spec = [&](std::string_view name, uint32_t type, uint32_t len) {
    return nft::SetSpec{family, std::string(table), std::string(name), type, len, nft::kSetInterval};
  };
  std::vector<nft::SetSpec> specs = {spec(kBypassInterfaceSet, nft::kTypeIfname, nft::kIfnameLen),
                                     spec(kBypassIpSet, nft::kTypeIpv4Addr, 4)};
  // Any family other than kIpv4 also gets the IPv6 set, as a third spec.
  if (family != nft::Family::kIpv4) specs.push_back(spec(kBypassIp6Set, nft::kTypeIpv6Addr, 16));
  return specs;
}

namespace {

// The index follows the order of BypassSetSpecs; the default case serves index 2, the IPv6 set.
const std::vector<nft::SetElement>& elementsOf(const BypassElements& elements, size_t index) {
  switch (index) {
    case 0:
      return elements.interfaces;
    case 1:
      return elements.ipv4;
    default:
      return elements.ipv6;
  }
}

}  // namespace

Result<BypassSets> AddBypassSets(nft::Connection& conn, nft::Family family, std::string_view table,
                                 const Bypass& bypass) {
  const BypassElements elements = BuildBypassElements(bypass);
  const auto specs = BypassSetSpecs(family, table);
  std::vector<nft::SetRef> refs;
  // Stops at the first set or element batch that fails, so sets created before it stay queued on
  // the connection.
  for (size_t i = 0; i < specs.size(); ++i) {
    auto ref = conn.AddSet(specs[i]);
    if (!ref) return std::unexpected(std::move(ref.error()));
    if (auto added = conn.AddSetElements(specs[i], *ref, elementsOf(elements, i)); !added) {
      return std::unexpected(std::move(added.error()));
    }
    refs.push_back(std::move(*ref));
  }
  // specs always holds the interface and IPv4 sets, so refs has at least two entries once the loop
  // completes.
  BypassSets sets{refs[0], refs[1], std::nullopt};
  if (refs.size() > 2) sets.ipv6 = refs[2];
  return sets;
}

Result<> ReplaceBypassElements(nft::Connection& conn, nft::Family family, std::string_view table,
                               const Bypass& bypass) {
  const BypassElements elements = BuildBypassElements(bypass);
  const auto specs = BypassSetSpecs(family, table);
  for (size_t i = 0; i < specs.size(); ++i) {
    conn.FlushSet(specs[i]);
    // The sets already exist, so a reference is built from the table and set name rather than from
    // AddSet.
    const nft::SetRef existing{specs[i].table, specs[i].name, 0};
    if (auto added = conn.AddSetElements(specs[i], existing, elementsOf(elements, i)); !added) {
      return added;
    }
  }
  return {};
}

}  // namespace qm::routing
