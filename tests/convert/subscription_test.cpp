/*
 * Tests ParseSubscription on Base64 and plain bodies, and FetchSubscription against a local stub
 * HTTP server. Parsing splits the body into lines and keeps each link that parses. It fails only
 * when no link parses or when there are too many links. Fetching adds redirects, the status check,
 * one overall time limit and a body size limit. The names helper reduces each outcome to the
 * proxies' names or to the error text, so each case compares a single string.
 */
#include "convert/subscription.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "support/http_client.h"
#include "support/stub_http_server.h"

namespace qm::convert {
namespace {

using testing::HttpAnswer;
using testing::StubConnection;
using testing::StubHttpServer;
using namespace std::chrono_literals;

// sodium_base64_encoded_len counts the terminating NUL, so the last byte is dropped after
// encoding.
std::string std64(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

constexpr char kTwoLinks[] = "vless://u@h:1#one\ntrojan://p@h:2#two\n";

// The names of the parsed records, or "error: " and the text.
std::string names(const Result<std::vector<Proxy>>& proxies) {
  if (!proxies) return "error: " + proxies.error().Text();
  std::string out;
  for (const auto& p : *proxies) out += (out.empty() ? "" : ",") + p.Name;
  return out;
}

TEST(ParseSubscription, AcceptsBase64AndPlainText) {
  std::string wrapped = std64(kTwoLinks);
  // Splits the Base64 text across two lines, to check that line breaks inside it are skipped.
  wrapped.insert(10, "\r\n");
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // In the unpadded case, the 18-byte link encodes to exactly 24 characters, so that text carries
  // no padding.
  const Case cases[] = {
      {"padded Base64", std64(kTwoLinks), "one,two"},
      {"unpadded Base64", std64("vless://u@h:1#one\n").substr(0, 24), "one"},
      {"Base64 wrapped in CR LF lines", wrapped + "\r\n", "one,two"},
      {"plain text with CR LF", "vless://u@h:1#one\r\n\r\n  trojan://p@h:2#two  \r\n", "one,two"},
      {"an unsupported line among links", "vless://u@h:1#one\nssr://x\ntrojan://p@h:2#two", "one,two"},
      {"only blank lines", "\n \r\n\t\n", ""},
      {"only unsupported lines", "ssr://a\nhttp://b\n",
       "error: failed to parse any links: [unsupported link format: ssr://a unsupported link format: http://b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(ParseSubscription(c.content)), c.want);
  }
}

TEST(ParseSubscription, RefusesMoreLinksThanAnyProviderServes) {
  std::string content;
  // Each link is followed by a blank line, so blank lines do not count toward
  // kMaxSubscriptionLinks.
  for (size_t i = 0; i < kMaxSubscriptionLinks; ++i) content += "trojan://p@h:1\n\n";
  auto most = ParseSubscription(content);
  ASSERT_TRUE(most) << most.error().Text();
  EXPECT_EQ(most->size(), kMaxSubscriptionLinks);
  // One more line, even one that is not a link, is refused, and the error text names the count.
  EXPECT_EQ(names(ParseSubscription(content + "x\n")), "error: subscription holds more than 20000 links");
}

TEST(FetchSubscription, ParsesTheBodyOfA200) {
  StubHttpServer server(StubHttpServer::Always(HttpAnswer(200, std64(kTwoLinks))));
  EXPECT_EQ(names(FetchSubscription(server.Url() + "/sub?token=x")), "one,two");
  ASSERT_EQ(server.Heads().size(), 1u);
  // The path and query reach the server unchanged, in a single GET.
  EXPECT_TRUE(server.Heads()[0].starts_with("GET /sub?token=x HTTP/1.1\r\n")) << server.Heads()[0];
}

TEST(FetchSubscription, FollowsRedirects) {
  StubHttpServer server([](const std::string& head, StubConnection& c) {
    // The 302 carries a relative Location, so the second request goes to /new on the same server.
    if (head.starts_with("GET /old "))
      c.Send(HttpAnswer(302, "", "Location: /new\r\n"));
    else
      c.Send(HttpAnswer(200, kTwoLinks));
  });
  EXPECT_EQ(names(FetchSubscription(server.Url() + "/old")), "one,two");
  EXPECT_EQ(server.Requests(), 2);
}

// A 404 fails even though its body holds valid links.
TEST(FetchSubscription, FailsOnAnyStatusBut200) {
  StubHttpServer server(StubHttpServer::Always(HttpAnswer(404, kTwoLinks)));
  EXPECT_EQ(names(FetchSubscription(server.Url())), "error: subscription returned status 404");
}

TEST(FetchSubscription, ReportsAnUnreachableServer) {
  // The fetch goes to the local port that testing::FreePort returns, and only the prefix of the
  // error text is checked.
  const uint16_t port = testing::FreePort();
  auto result = FetchSubscription("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("failed to fetch subscription: ")) << result.error().Text();
}

TEST(FetchSubscription, OneTimeLimitCoversTheWholeRequest) {
  StubHttpServer silent([](const std::string&, StubConnection& c) { c.Hang(); });
  auto start = std::chrono::steady_clock::now();
  // The 5 second bound is loose; it only shows that the 300 ms limit ended a request the server
  // never answers.
  auto result = FetchSubscription(silent.Url(), 300ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("failed to fetch subscription: ")) << result.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A body that keeps coming, a little at a time, is cut at the same limit.
  StubHttpServer trickle([](const std::string&, StubConnection& c) {
    if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    while (c.Send("vless://u@h:1\n")) std::this_thread::sleep_for(20ms);  // a slow peer, not a wait for us
  });
  start = std::chrono::steady_clock::now();
  result = FetchSubscription(trickle.Url(), 300ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("failed to read subscription body: ")) << result.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(FetchSubscription, RefusesABodyPastTheLimit) {
  StubHttpServer server([](const std::string&, StubConnection& c) {
    if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string chunk(1 << 20, 'A');
    // With the 16777216-byte limit from the expected text, the loop sends 17 chunks of 1 MiB, one
    // more than fits; a failed Send means the client has closed the connection.
    for (size_t sent = 0; sent <= kSubscriptionBodyLimit; sent += chunk.size())
      if (!c.Send(chunk)) return;
  });
  auto result = FetchSubscription(server.Url());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("failed to read subscription body: ")) << result.error().Text();
  EXPECT_TRUE(result.error().Text().ends_with("body larger than 16777216 bytes")) << result.error().Text();
}

}  // namespace
}  // namespace qm::convert
