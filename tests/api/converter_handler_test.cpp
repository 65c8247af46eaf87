#include <gtest/gtest.h>
#include <sodium.h>

#include "api/api_fixture.h"
#include "support/stub_http_server.h"

namespace qm::testing {
namespace {

using nlohmann::json;

constexpr char kVLess[] = "vless://u@h:1#one";
constexpr char kVLessRecord[] = R"({"name":"one","type":"vless","server":"h","port":1,"uuid":"u","udp":true})";
constexpr char kTrojanRecord[] = R"({"name":"two","type":"trojan","server":"h","port":2,"password":"p","udp":true})";
constexpr char kInvalidURL[] =
    R"({"success":false,"count":0,"error":"invalid URL: must be http(s):// subscription or vmess/vless/trojan/ss link"})";
constexpr char kRequired[] = R"({"success":false,"count":0,"error":"either 'url' or 'content' is required"})";

class ConverterApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    token_ = SignIn();
  }
  std::optional<HttpResponse> Parse(const std::string& body) {
    return Call("POST", "/api/v1/converter/parse", token_, body);
  }
  std::string token_;
};

TEST_F(ConverterApi, AnswersEachRequestShape) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string two = std::string(R"({"success":true,"proxies":[)") + kVLessRecord + "," + kTrojanRecord +
                          R"(],"count":2})";
  const std::string one = std::string(R"({"success":true,"proxies":[)") + kVLessRecord + R"(],"count":1})";
  const Case cases[] = {
      {"pasted content", json{{"content", "vless://u@h:1#one\r\ntrojan://p@h:2#two\r\n"}}.dump(), 200, two},
      {"content wins over url", json{{"url", "ssr://x"}, {"content", kVLess}}.dump(), 200, one},
      {"one link", json{{"url", kVLess}}.dump(), 200, one},
      {"one link, keys in another case", json{{"URL", kVLess}}.dump(), 200, one},
      {"placeholder content counts as absent", json{{"url", kVLess}, {"content", "string"}}.dump(), 200, one},
      {"placeholder content and no url", json{{"content", "string"}}.dump(), 400, kRequired},
      {"both empty", json{{"url", ""}, {"content", ""}}.dump(), 400, kRequired},
      {"empty object", "{}", 400, kRequired},
      {"leading space before the scheme", json{{"url", std::string(" ") + kVLess}}.dump(), 400, kInvalidURL},
      {"upper-case scheme", json{{"url", "VMESS://abc"}}.dump(), 400, kInvalidURL},
      {"ssr", json{{"url", "ssr://abc"}}.dump(), 400, kInvalidURL},
      {"only blank lines", json{{"content", "\n \r\n"}}.dump(), 200, R"({"success":true,"count":0})"},
      {"unparsable vmess link", json{{"url", "vmess://!!"}}.dump(), 500,
       R"({"success":false,"count":0,"error":"failed to decode vmess link: illegal base64 data"})"},
      {"only unsupported lines", json{{"content", "ssr://a\nhttp://b"}}.dump(), 500,
       R"({"success":false,"count":0,"error":"failed to parse any links: [unsupported link format: ssr://a )"
       R"(unsupported link format: http://b]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(r->Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  }
}

TEST_F(ConverterApi, RefusesBodiesThatAreNotTheRequestShape) {
  for (const char* body : {"", "not json", R"({"url": 5})", R"({"content": ["a"]})", "[]"}) {
    SCOPED_TRACE(body);
    auto r = Parse(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const json answer = Json(*r);
    EXPECT_EQ(answer.size(), 3u) << r->body;
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["count"], 0);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid request: ")) << r->body;
  }
}

TEST_F(ConverterApi, FetchesSubscriptionsByAddress) {
  const std::string links = "vless://u@h:1#one\ntrojan://p@h:2#two\n";
  std::string encoded(sodium_base64_encoded_len(links.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(links.data()),
                    links.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();
  StubHttpServer provider([&](const std::string& head, StubConnection& c) {
    c.Send(head.starts_with("GET /sub ") ? HttpAnswer(200, encoded) : HttpAnswer(403, "no"));
  });

  auto r = Parse(json{{"url", provider.Url() + "/sub"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(R"({"success":true,"proxies":[)") + kVLessRecord + "," + kTrojanRecord +
                         R"(],"count":2})");

  auto refused = Parse(json{{"url", provider.Url() + "/other"}}.dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, R"({"success":false,"count":0,"error":"subscription returned status 403"})");
}

TEST_F(ConverterApi, RefusesAHugeSubscriptionAndKeepsServing) {
  StubHttpServer provider([](const std::string&, StubConnection& c) {
    if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string chunk(1 << 20, 'A');
    while (c.Send(chunk)) {
    }
  });
  auto r = Parse(json{{"url", provider.Url()}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(Json(*r)["error"].get<std::string>().starts_with("failed to read subscription body: ")) << r->body;

  auto next = Parse(json{{"url", kVLess}}.dump());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ConverterApi, NeedsASignedInClient) {
  auto r = Call("POST", "/api/v1/converter/parse", "", json{{"url", kVLess}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

}  // namespace
}  // namespace qm::testing
