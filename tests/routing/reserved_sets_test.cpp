/*
 * Checks the nftables interval elements built for the reserved IPv4 and IPv6 sets. Each range is a
 * start element followed by an interval-end element holding the first address past the range. The
 * fixed lists from TProxyService are compared in full, and buildReservedSetElements is driven
 * through a table of CIDR lists that covers merging, sorting, host-bit clearing, the top of the
 * address space and skipped texts.
 */
#include "routing/reserved_sets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/tproxy_service.h"

namespace qm::routing {
namespace {

using Range = std::pair<std::string, std::string>;

// Formats a raw key as address text: a 4-byte key is read as IPv4, and any other size as IPv6.
std::string addressText(const std::vector<uint8_t>& key) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(key.size() == 4 ? AF_INET : AF_INET6, key.data(), text, sizeof text);
  return text;
}

// Reads the elements back as (start, end) pairs, checking that they alternate
// start, interval end, start, interval end.
std::vector<Range> ranges(const std::vector<nft::SetElement>& elements) {
  std::vector<Range> out;
  // An odd count means a start without its end; the loop's i + 1 bound then drops that last
  // element.
  EXPECT_EQ(elements.size() % 2, 0u);
  for (size_t i = 0; i + 1 < elements.size(); i += 2) {
    EXPECT_FALSE(elements[i].intervalEnd) << "element " << i;
    EXPECT_TRUE(elements[i + 1].intervalEnd) << "element " << i + 1;
    out.emplace_back(addressText(elements[i].key), addressText(elements[i + 1].key));
  }
  return out;
}

TEST(ReservedSets, Ipv4ListGivesFourteenRanges) {
  const std::vector<Range> expected = {
      {"0.0.0.0", "1.0.0.0"},          {"10.0.0.0", "11.0.0.0"},
      {"100.64.0.0", "100.128.0.0"},   {"127.0.0.0", "128.0.0.0"},
      {"169.254.0.0", "169.255.0.0"},  {"172.16.0.0", "172.32.0.0"},
      {"192.0.0.0", "192.0.1.0"},      {"192.0.2.0", "192.0.3.0"},
      {"192.88.99.0", "192.88.100.0"}, {"192.168.0.0", "192.169.0.0"},
      {"198.18.0.0", "198.20.0.0"},    {"198.51.100.0", "198.51.101.0"},
      {"203.0.113.0", "203.0.114.0"},  {"224.0.0.0", "0.0.0.0"},
  };
  auto elements = TProxyService::getReservedIPv4();
  // 28 elements is 14 ranges of two, checked apart from the pairing so a wrong count shows on its
  // own.
  EXPECT_EQ(elements.size(), 28u);
  EXPECT_EQ(ranges(elements), expected);
}

TEST(ReservedSets, Ipv6ListGivesThirteenRanges) {
  // ::ffff:0:0/96 spans 2^32 addresses, so its end is ::ffff:0:0 plus 2^32, which inet_ntop prints
  // as ::1:0:0:0.
  const std::vector<Range> expected = {
      {"::", "::2"},
      {"::ffff:0.0.0.0", "::1:0:0:0"},
      {"64:ff9b::", "64:ff9b::1:0:0"},
      {"64:ff9b:1::", "64:ff9b:2::"},
      {"100::", "100:0:0:1::"},
      {"2001::", "2001:1::"},
      {"2001:20::", "2001:30::"},
      {"2001:db8::", "2001:db9::"},
      {"2002::", "2003::"},
      {"5f00::", "5f01::"},
      {"fc00::", "fe00::"},
      {"fe80::", "fec0::"},
      {"ff00::", "::"},
  };
  auto elements = TProxyService::getReservedIPv6();
  EXPECT_EQ(elements.size(), 26u);
  EXPECT_EQ(ranges(elements), expected);
}

TEST(ReservedSets, MergesSortsAndSkips) {
  struct Case {
    const char* name;
    std::vector<std::string_view> cidrs;
    bool ipv6;
    std::vector<Range> expected;
  };
  const Case cases[] = {
      {"overlapping blocks join",
       {"10.0.0.0/8", "10.128.0.0/9", "10.255.0.0/16"},
       false,
       {{"10.0.0.0", "11.0.0.0"}}},
      {"a block inside an earlier one adds nothing",
       {"10.0.0.0/8", "10.1.0.0/16"},
       false,
       {{"10.0.0.0", "11.0.0.0"}}},
      {"touching blocks join", {"10.0.0.0/9", "10.128.0.0/9"}, false, {{"10.0.0.0", "11.0.0.0"}}},
      {"an overlap extends the end",
       {"10.0.0.0/8", "10.200.0.0/8", "10.255.0.0/16", "11.0.0.0/16"},
       false,
       {{"10.0.0.0", "11.1.0.0"}}},
      {"a gap keeps blocks apart",
       {"10.0.0.0/8", "12.0.0.0/8"},
       false,
       {{"10.0.0.0", "11.0.0.0"}, {"12.0.0.0", "13.0.0.0"}}},
      {"ranges come out sorted",
       {"192.168.0.0/16", "10.0.0.0/8"},
       false,
       {{"10.0.0.0", "11.0.0.0"}, {"192.168.0.0", "192.169.0.0"}}},
      {"host bits are cleared", {"10.1.2.3/8"}, false, {{"10.0.0.0", "11.0.0.0"}}},
      {"a /32 is one address", {"1.2.3.4/32"}, false, {{"1.2.3.4", "1.2.3.5"}}},
      {"the whole space ends in zeros", {"0.0.0.0/0"}, false, {{"0.0.0.0", "0.0.0.0"}}},
      {"a block inside a range that reaches the top adds nothing",
       {"224.0.0.0/3", "240.0.0.0/4"},
       false,
       {{"224.0.0.0", "0.0.0.0"}}},
      {"a block that reaches the top swallows a later start",
       {"255.0.0.0/8", "254.0.0.0/7"},
       false,
       {{"254.0.0.0", "0.0.0.0"}}},
      {"the IPv6 top works alike", {"ff00::/8", "ff02::/16"}, true, {{"ff00::", "::"}}},
      {"the carry runs through several bytes",
       {"10.255.255.0/24"},
       false,
       {{"10.255.255.0", "11.0.0.0"}}},
      {"unparsable texts are skipped",
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/x", "300.0.0.0/8", "", "12.0.0.0/8"},
       false,
       {{"12.0.0.0", "13.0.0.0"}}},
      {"IPv6 text in the IPv4 list is skipped", {"::ffff:10.0.0.0/104", "fc00::/7"}, false, {}},
      {"IPv4 text in the IPv6 list is skipped", {"10.0.0.0/8"}, true, {}},
      {"IPv6 blocks merge too", {"::/128", "::1/128", "::2/127"}, true, {{"::", "::4"}}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since every case runs inside this one test.
    SCOPED_TRACE(c.name);
    // Each skipped text fails in a different way: no prefix length, a length over 32, a length
    // that is not a number, an octet of 300, or an empty string.
    EXPECT_EQ(ranges(buildReservedSetElements(c.cidrs, c.ipv6)), c.expected);
  }
}

}  // namespace
}  // namespace qm::routing
