/*
 * Tests ResolveDomain only on inputs it can answer without sending a DNS query: address literals,
 * the hosts file's localhost and a name containing a NUL byte.
 */
#include "netinfo/dns_lookup.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

namespace qm::netinfo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the hosts file and address literals: no test may send a DNS query.
TEST(ResolveDomain, SplitsLiteralsByFamily) {
  struct Case {
    std::string domain;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
  };
  // An IPv4-mapped IPv6 literal is reported as IPv4. IPv6 results come back compressed, and a
  // single zero group is not shortened to "::".
  const Case cases[] = {
      {"192.0.2.1", {"192.0.2.1"}, {}},
      {"::ffff:192.0.2.7", {"192.0.2.7"}, {}},
      {"2001:0db8:0:0:0:0:0:1", {}, {"2001:db8::1"}},
      {"2001:db8:0:1:1:1:1:1", {}, {"2001:db8:0:1:1:1:1:1"}},
      {"::1", {}, {"::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto found = ResolveDomain(c.domain);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->ipv4, c.ipv4);
    EXPECT_EQ(found->ipv6, c.ipv6);
  }
}

TEST(ResolveDomain, ReadsTheHostsFile) {
  auto found = ResolveDomain("localhost");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_THAT(found->ipv4, Contains("127.0.0.1"));
}

TEST(ResolveDomain, RefusesANameWithANulByte) {
  // The explicit length keeps the NUL and the text after it; building from the bare literal would
  // stop at the NUL.
  auto found = ResolveDomain(std::string("localhost\0.example", 18));
  ASSERT_FALSE(found);
  // The error text quotes the whole name, NUL included, 39 bytes in all.
  EXPECT_EQ(found.error().Text(), std::string("lookup localhost\0.example: no such host", 39));
}

}  // namespace
}  // namespace qm::netinfo
