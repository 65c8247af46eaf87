/*
 * Tests firstLine, GetPublicIP and GetGeoIP against a local stub HTTP server. The stub answers
 * each connection through a handler and records each request head it receives, so tests check both
 * the reply parsing and the request sent. Failures come back with an EchoFailure kind, and the
 * tests check which kind each bad outcome maps to: unreachable, bad request or bad answer.
 */
#include "netinfo/public_address.h"

#include <gtest/gtest.h>

#include <string>

#include "support/http_client.h"
#include "support/stub_http_server.h"

namespace qm::netinfo {
namespace {

using testing::HttpAnswer;
using testing::StubConnection;
using testing::StubHttpServer;
using namespace std::chrono_literals;

// Generous for a local server; the hanging-server case uses its own shorter timeout.
constexpr auto kTimeout = 5s;

TEST(FirstLine, CutsAtTheFirstLineFeedOnly) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The cut is at the first line feed, dropping one carriage return just before it and keeping any
  // other whitespace, so "\r\r\n" leaves "\r". A line that fills all kMaxLineBytes without a line
  // feed gives an empty string, so kMaxLineBytes - 1 characters is the longest line kept.
  const Case cases[] = {
      {"203.0.113.5\n", "203.0.113.5"},
      {"203.0.113.5\r\nsecond\n", "203.0.113.5"},
      {" 203.0.113.5 \t\n", " 203.0.113.5 \t"},
      {"no newline", "no newline"},
      {"cr only\r", "cr only"},
      {"\r\r\n", "\r"},
      {"", ""},
      {"\nsecond", ""},
      {std::string(kMaxLineBytes - 1, 'a') + "\nb", std::string(kMaxLineBytes - 1, 'a')},
      {std::string(kMaxLineBytes - 1, 'a'), std::string(kMaxLineBytes - 1, 'a')},
      {std::string(kMaxLineBytes, 'a'), ""},
      {std::string(kMaxLineBytes, 'a') + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // At most kMaxLineBytes bytes are handed to firstLine.
    EXPECT_EQ(firstLine(std::string_view(c.body).substr(0, std::min(c.body.size(), kMaxLineBytes))), c.want);
  }
}

TEST(GetPublicIP, SendsTheBrowserAgentAndTakesTheFirstLine) {
  // A 500 status does not make GetPublicIP fail; the first line of the error body is still
  // returned.
  StubHttpServer echo(StubHttpServer::Always(HttpAnswer(500, "<html>error page\r\n<body>")));
  auto ip = GetPublicIP(echo.Url(), kTimeout);
  ASSERT_TRUE(ip) << ip.error().error.Text();
  EXPECT_EQ(*ip, "<html>error page");
  ASSERT_EQ(echo.Heads().size(), 1u);
  EXPECT_TRUE(echo.Heads()[0].starts_with("GET /ip HTTP/1.1\r\n")) << echo.Heads()[0];
  EXPECT_NE(echo.Heads()[0].find("\r\nUser-Agent: Mozilla/5.0"), std::string::npos) << echo.Heads()[0];
}

TEST(GetPublicIP, KeepsOnlyTheStartOfAHugeBody) {
  // After a valid first line the server streams 64 KiB chunks until sending fails, so the call
  // only returns if it stops reading after the start of the body.
  StubHttpServer echo([](const std::string&, StubConnection& c) {
    if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n203.0.113.9\n")) return;
    const std::string chunk(1 << 16, 'x');
    while (c.Send(chunk)) {
    }
  });
  auto ip = GetPublicIP(echo.Url(), kTimeout);
  ASSERT_TRUE(ip) << ip.error().error.Text();
  EXPECT_EQ(*ip, "203.0.113.9");
}

TEST(GetPublicIP, ClassifiesFailures) {
  // A free port has nothing listening on it, so the connection is refused.
  auto unreachable = GetPublicIP("http://127.0.0.1:" + std::to_string(testing::FreePort()), kTimeout);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, EchoFailure::kUnreachable);

  // Hang holds the connection open without answering; running past the timeout is reported as
  // unreachable too, and it must end well before 5 seconds.
  StubHttpServer silent([](const std::string&, StubConnection& c) { c.Hang(); });
  const auto start = std::chrono::steady_clock::now();
  auto timedOut = GetPublicIP(silent.Url(), 300ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind, EchoFailure::kUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Empty text, text that is not a URL and an unbalanced bracket all fail before any connection,
  // as bad requests.
  for (const char* bad : {"", "not a url", "http://[bad"}) {
    auto invalid = GetPublicIP(bad, kTimeout);
    ASSERT_FALSE(invalid) << bad;
    EXPECT_EQ(invalid.error().kind, EchoFailure::kBadRequest) << bad;
  }
}

TEST(GetGeoIP, ReadsTheRecord) {
  // The key "IP" fills ip, unknown keys and text after the object are ignored, the integer
  // longitude is taken as a number, and absent fields come out as empty strings, in the fixed key
  // order ToJson writes.
  StubHttpServer echo(StubHttpServer::Always(HttpAnswer(
      200, R"({"organization":"Example Net","IP":"203.0.113.5","country":"Germany","country_code":"DE",)"
           R"("latitude":51.2993,"longitude":9,"asn":64500,"extra":[1],"timezone":"Europe/Berlin"} trailing)")));
  auto geo = GetGeoIP(echo.Url(), kTimeout);
  ASSERT_TRUE(geo) << geo.error().error.Text();
  EXPECT_EQ(ToJson(*geo).dump(),
            R"({"ip":"203.0.113.5","country":"Germany","country_code":"DE","region":"","region_code":"",)"
            R"("city":"","latitude":51.2993,"longitude":9,"timezone":"Europe/Berlin","asn":64500,)"
            R"("organization":"Example Net","isp":""})");
  EXPECT_TRUE(echo.Heads()[0].starts_with("GET /geoip HTTP/1.1\r\n")) << echo.Heads()[0];
}

TEST(GetGeoIP, RefusesAnswersOfAnotherShape) {
  // Text that is not JSON, an array, null, a string where a number belongs, a number where a
  // string belongs, and a fractional asn are each refused as a bad answer.
  for (const char* body : {"not json", "", R"(["203.0.113.5"])", R"({"asn":"64500"})", R"({"latitude":"1"})",
                           R"({"ip":5})", R"({"asn":1.5})", "null"}) {
    SCOPED_TRACE(body);
    StubHttpServer echo(StubHttpServer::Always(HttpAnswer(200, body)));
    auto geo = GetGeoIP(echo.Url(), kTimeout);
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error().kind, EchoFailure::kBadAnswer);
  }
}

}  // namespace
}  // namespace qm::netinfo
