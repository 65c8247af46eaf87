/*
 * Checks the DNS lookup route through ApiFixture with requests whose answers need no network:
 * address literals, localhost, bodies without a usable domain, and a name with a NUL byte. Most
 * answers are compared byte for byte, which also pins the field order success, domain, ipv4, ipv6,
 * error, and null for a family with no addresses.
 */
#include <gtest/gtest.h>

#include "api/api_fixture.h"

namespace qm::testing {
namespace {

using nlohmann::json;

class DnsApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    token_ = SignIn();
  }
  std::optional<HttpResponse> Lookup(const std::string& body) {
    return Call("POST", "/api/v1/dns/lookup", token_, body);
  }
  std::string token_;
};

// Only names of the hosts file and address literals: no test sends a DNS query.
TEST_F(DnsApi, SplitsAddressesByFamily) {
  struct Case {
    std::string domain;
    std::string answer;
  };
  const Case cases[] = {
      {"192.0.2.1", R"({"success":true,"domain":"192.0.2.1","ipv4":["192.0.2.1"],"ipv6":null})"},
      {"2001:db8::1", R"({"success":true,"domain":"2001:db8::1","ipv4":null,"ipv6":["2001:db8::1"]})"},
      {"::ffff:192.0.2.7", R"({"success":true,"domain":"::ffff:192.0.2.7","ipv4":["192.0.2.7"],"ipv6":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto r = Lookup(json{{"domain", c.domain}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.answer);
  }
}

TEST_F(DnsApi, ResolvesLocalhost) {
  auto r = Lookup(R"({"domain":"localhost"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const json answer = Json(*r);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["domain"], "localhost");
  ASSERT_TRUE(answer["ipv4"].is_array()) << r->body;
  EXPECT_NE(std::find(answer["ipv4"].begin(), answer["ipv4"].end(), "127.0.0.1"), answer["ipv4"].end()) << r->body;
  EXPECT_FALSE(answer.contains("error"));
}

TEST_F(DnsApi, RefusesRequestsWithoutADomain) {
  // Each body lacks a usable domain: it is empty, an empty object, an empty string, a number or an
  // array. All get 400 with exactly five fields.
  for (const char* body : {"", "{}", R"({"domain":""})", R"({"domain":5})", "[1]"}) {
    SCOPED_TRACE(body);
    auto r = Lookup(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const json answer = Json(*r);
    EXPECT_EQ(answer.size(), 5u) << r->body;
    // rfind with start position 0 matches only at the beginning, so this is a starts-with test on
    // the shared error prefix.
    EXPECT_EQ(r->body.rfind(R"({"success":false,"domain":"","ipv4":null,"ipv6":null,"error":"invalid request: )", 0),
              0u)
        << r->body;
  }
  EXPECT_EQ(Lookup(R"({"domain":""})")->body,
            R"({"success":false,"domain":"","ipv4":null,"ipv6":null,"error":"invalid request: \"domain\" is required"})");
}

TEST_F(DnsApi, ReportsAFailedLookup) {
  // A NUL byte is refused before the resolver is asked, so nothing leaves the machine.
  auto r = Lookup(R"({"domain":"localhost\u0000.example"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            R"({"success":false,"domain":"localhost\u0000.example","ipv4":null,"ipv6":null,)"
            R"("error":"failed to lookup domain: lookup localhost\u0000.example: no such host"})");
}

}  // namespace
}  // namespace qm::testing
