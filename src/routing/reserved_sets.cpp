#include "routing/reserved_sets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::routing {
namespace {

using Bytes = std::vector<uint8_t>;

using IpInterval = KeyRange;

// A parsed block: the address as written (4 or 16 bytes) and the length of its
// prefix mask in bytes, which tells the family of the text.
struct Cidr {
  Bytes address;
  int prefix;
  size_t maskLen;
};

std::optional<Cidr> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string address(text.substr(0, slash));
  std::string_view prefixText = text.substr(slash + 1);
  int prefix = -1;
  auto [ptr, ec] =
      std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  if (ec != std::errc() || ptr != prefixText.data() + prefixText.size()) return std::nullopt;

  Cidr cidr;
  if (address.find(':') == std::string::npos) {
    cidr.address.resize(4);
    cidr.maskLen = 4;
    if (inet_pton(AF_INET, address.c_str(), cidr.address.data()) != 1) return std::nullopt;
  } else {
    cidr.address.resize(16);
    cidr.maskLen = 16;
    if (inet_pton(AF_INET6, address.c_str(), cidr.address.data()) != 1) return std::nullopt;
  }
  if (prefix < 0 || prefix > static_cast<int>(cidr.maskLen * 8)) return std::nullopt;
  cidr.prefix = prefix;
  return cidr;
}

Bytes maskBytes(size_t len, int prefix) {
  Bytes mask(len, 0);
  for (size_t i = 0; i < len; ++i) {
    int bits = std::clamp(prefix - static_cast<int>(i * 8), 0, 8);
    mask[i] = static_cast<uint8_t>(0xFF00 >> bits);
  }
  return mask;
}

bool isIpv4Mapped(const Bytes& a) {
  return a.size() == 16 &&
         std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF;
}

// Brings the address to the set's key length: IPv4 keys take an IPv4-mapped
// address's last four bytes, IPv6 keys take an IPv4 address in its mapped form.
std::optional<Bytes> toKeyLength(const Bytes& a, bool ipv6) {
  if (!ipv6) {
    if (a.size() == 4) return a;
    if (isIpv4Mapped(a)) return Bytes(a.begin() + 12, a.end());
    return std::nullopt;
  }
  if (a.size() == 16) return a;
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  std::copy(a.begin(), a.end(), mapped.begin() + 12);
  return mapped;
}

// start..end of the block; the increment carries through wrapping bytes, so a
// block at the top of the address space ends in all zeros.
std::optional<IpInterval> toInterval(std::string_view text, bool ipv6) {
  auto cidr = parseCidr(text);
  if (!cidr) return std::nullopt;
  Bytes mask = maskBytes(cidr->maskLen, cidr->prefix);
  for (size_t i = 0; i < cidr->address.size(); ++i) cidr->address[i] &= mask[i];
  auto address = toKeyLength(cidr->address, ipv6);
  if (!address || address->size() != mask.size()) return std::nullopt;

  IpInterval interval{*address, *address};
  for (size_t i = 0; i < mask.size(); ++i) interval.end[i] |= static_cast<uint8_t>(~mask[i]);
  for (size_t i = interval.end.size(); i-- > 0;) {
    if (++interval.end[i] != 0) break;
  }
  return interval;
}

// An all-zero end closes a range that reaches the top of the address space.
bool reachesTop(const Bytes& end) {
  return std::all_of(end.begin(), end.end(), [](uint8_t b) { return b == 0; });
}

// a < b for two range ends, where an all-zero end is the largest of all.
bool endBefore(const Bytes& a, const Bytes& b) {
  if (reachesTop(a)) return false;
  return reachesTop(b) || a < b;
}

// Sorted by start; a range that overlaps or touches the previous one extends
// it, and nothing follows a range that reaches the top.
std::vector<IpInterval> merge(std::vector<IpInterval> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const IpInterval& a, const IpInterval& b) { return a.start < b.start; });
  std::vector<IpInterval> merged;
  for (auto& range : ranges) {
    if (merged.empty() || endBefore(merged.back().end, range.start)) {
      merged.push_back(std::move(range));
    } else if (endBefore(merged.back().end, range.end)) {
      merged.back().end = std::move(range.end);
    }
  }
  return merged;
}

}  // namespace

std::vector<nft::SetElement> buildReservedSetElements(std::span<const std::string_view> cidrs,
                                                      bool ipv6) {
  std::vector<IpInterval> ranges;
  for (std::string_view text : cidrs) {
    if (auto interval = toInterval(text, ipv6)) ranges.push_back(std::move(*interval));
  }
  return buildIntervalElements(std::move(ranges));
}

std::vector<nft::SetElement> buildIntervalElements(std::vector<KeyRange> ranges) {
  std::vector<nft::SetElement> elements;
  for (auto& range : merge(std::move(ranges))) {
    elements.push_back({std::move(range.start), false});
    elements.push_back({std::move(range.end), true});
  }
  return elements;
}

}  // namespace qm::routing
