#include "convert/link_parser.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "convert/proxy.h"

namespace qm::convert {
namespace {

using nlohmann::ordered_json;

std::string base64(std::string_view text, int variant) {
  std::string out(sodium_base64_encoded_len(text.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::string std64(std::string_view text) { return base64(text, sodium_base64_VARIANT_ORIGINAL); }
std::string url64(std::string_view text) { return base64(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

std::string vmess(std::string_view json) { return "vmess://" + url64(json); }

// The compact JSON form of a parse: the record, or "error: " and the text.
std::string outcome(const Result<Proxy>& proxy) {
  if (!proxy) return "error: " + proxy.error().Text();
  return ToJson(*proxy).dump();
}

struct Case {
  std::string name;
  std::string link;
  std::string want;  // the record's JSON, or "error: ..."
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.link);
    EXPECT_EQ(outcome(ParseLink(c.link)), c.want);
  }
}

TEST(ParseVMess, ReadsTheLinksJson) {
  runCases({
      {"websocket with everything",
       vmess(R"({"v":"2","ps":"hk 1","add":"1.2.3.4","port":"443","id":"id-1","aid":"0","scy":"aes-128-gcm",)"
             R"("net":"ws","type":"none","host":"cdn.example","path":"/ws%20x","tls":"tls","sni":"s.example",)"
             R"("alpn":"h2,http/1.1","fp":"chrome","mode":"x"})"),
       R"({"name":"hk 1","type":"vmess","server":"1.2.3.4","port":443,"uuid":"id-1","cipher":"aes-128-gcm",)"
       R"("udp":true,"tls":true,"sni":"s.example","alpn":["h2","http/1.1"],"network":"ws","ws-path":"/ws%20x",)"
       R"("ws-headers":{"Host":"cdn.example"}})"},
      {"numeric port, text aid, no scy, no name",
       vmess(R"({"add":"192.0.2.1","port":443,"id":"u","aid":"abc"})"),
       R"({"name":"192.0.2.1:443","type":"vmess","server":"192.0.2.1","port":443,"uuid":"u","cipher":"auto","udp":true})"},
      {"numeric aid", vmess(R"({"add":"a","port":"1","aid":64})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"alterId":64})"},
      {"upper-case TLS is not tls", vmess(R"({"add":"a","port":1,"tls":"TLS"})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true})"},
      {"alpn pieces keep their spaces", vmess(R"({"add":"a","port":1,"alpn":"h2, http/1.1"})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"alpn":["h2"," http/1.1"]})"},
      {"alpn array is one bracketed entry", vmess(R"({"add":"a","port":1,"alpn":["h2","http/1.1"]})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"alpn":["[h2 http/1.1]"]})"},
      {"keys in any letter case, the last one counts",
       vmess(R"({"PS":"n","ADD":"a","Port":1,"ID":"u","port":2,"Net":"grpc","PATH":"svc"})"),
       R"({"name":"n","type":"vmess","server":"a","port":2,"uuid":"u","cipher":"auto","udp":true,"network":"grpc",)"
       R"("grpc-service-name":"svc"})"},
      {"null values read as empty", vmess(R"({"ps":null,"add":"a","port":1,"scy":null,"aid":null})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true})"},
      {"websocket spelled out, path without percent-decoding",
       vmess(R"({"add":"a","port":1,"net":"websocket","path":"/a%2Fb"})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"network":"websocket",)"
       R"("ws-path":"/a%2Fb"})"},
      {"xhttp", vmess(R"({"add":"a","port":1,"net":"xhttp","path":"/x"})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"network":"xhttp","xhttp-path":"/x"})"},
      {"splithttp", vmess(R"({"add":"a","port":1,"net":"splithttp","path":"/s"})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"network":"splithttp",)"
       R"("splithttp-path":"/s"})"},
      {"httpupgrade", vmess(R"({"add":"a","port":1,"net":"httpupgrade","path":"/u","host":"h"})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"network":"httpupgrade",)"
       R"("httpupgrade-path":"/u"})"},
      {"tcp reads no path", vmess(R"({"add":"a","port":1,"net":"tcp","path":"/p","host":"h"})"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true,"network":"tcp"})"},
      {"standard padded Base64", "vmess://" + std64(R"({"add":"a","port":"1","ps":"??>"})"),
       R"({"name":"??>","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true})"},
      {"line breaks inside the Base64", "vmess://" + url64(R"({"add":"a","port":"1"})").insert(8, "\r\n"),
       R"({"name":"a:1","type":"vmess","server":"a","port":1,"cipher":"auto","udp":true})"},
      {"port 1e2", vmess(R"({"add":"a","port":1e2})"),
       R"({"name":"a:100","type":"vmess","server":"a","port":100,"cipher":"auto","udp":true})"},
      {"signed ports unchecked", vmess(R"({"add":"a","port":"-1"})"),
       R"({"name":"a:-1","type":"vmess","server":"a","port":-1,"cipher":"auto","udp":true})"},
      {"plus sign", vmess(R"({"add":"a","port":"+70000"})"),
       R"({"name":"a:70000","type":"vmess","server":"a","port":70000,"cipher":"auto","udp":true})"},
  });
}

TEST(ParseVMess, FailsWithItsTexts) {
  runCases({
      {"fractional port", vmess(R"({"add":"a","port":443.5})"),
       R"(error: invalid port: "443.5" is not a decimal integer)"},
      {"missing port", vmess(R"({"add":"a"})"), R"(error: invalid port: "" is not a decimal integer)"},
      {"boolean port", vmess(R"({"add":"a","port":true})"), R"(error: invalid port: "true" is not a decimal integer)"},
      {"port beyond 64 bits", vmess(R"({"add":"a","port":"9223372036854775808"})"),
       R"(error: invalid port: "9223372036854775808" is out of range)"},
      {"object port", vmess(R"({"add":"a","port":{"b":1,"a":"x"}})"),
       R"(error: invalid port: "map[a:x b:1]" is not a decimal integer)"},
      {"number where text belongs", vmess(R"({"add":5,"port":1})"),
       R"(error: failed to parse vmess config: "add" must be a string, not a number)"},
      {"not an object", vmess(R"(["a"])"), "error: failed to parse vmess config: expected an object, not an array"},
      {"not Base64", "vmess://!!!", "error: failed to decode vmess link: illegal base64 data"},
  });
  auto notJson = ParseLink(vmess("port: 1"));
  ASSERT_FALSE(notJson);
  EXPECT_TRUE(notJson.error().Text().starts_with("failed to parse vmess config: ")) << notJson.error().Text();
  EXPECT_EQ(ParseVMess("vless://x").error().Text(), "invalid vmess link");
}

TEST(ParseVLess, ReadsTheUrlForm) {
  runCases({
      {"reality over grpc",
       "vless://id-1@example.com:443?security=reality&sni=s&flow=xtls-rprx-vision&type=grpc&serviceName=g%20s&"
       "alpn=h2,http/1.1&pbk=key#Name%20X",
       R"({"name":"Name X","type":"vless","server":"example.com","port":443,"uuid":"id-1","udp":true,"tls":true,)"
       R"("sni":"s","alpn":["h2","http/1.1"],"network":"grpc","grpc-service-name":"g s","flow":"xtls-rprx-vision"})"},
      {"no fragment, %40 kept in the id", "vless://id%40x@192.0.2.1:443",
       R"({"name":"192.0.2.1:443","type":"vless","server":"192.0.2.1","port":443,"uuid":"id%40x","udp":true})"},
      {"path decoded twice", "vless://u@h:1?type=ws&path=%252Fa%2Bb&host=cdn#a+b",
       R"({"name":"a b","type":"vless","server":"h","port":1,"uuid":"u","udp":true,"network":"ws","ws-path":"/a b",)"
       R"("ws-headers":{"Host":"cdn"}})"},
      {"second decoding fails", "vless://u@h:1?type=ws&path=%25zz",
       R"({"name":"h:1","type":"vless","server":"h","port":1,"uuid":"u","udp":true,"network":"ws"})"},
      {"pairs with ';' dropped, first value wins", "vless://u@h:1?type=ws;x=1&sni=a&sni=b&security=tls",
       R"({"name":"h:1","type":"vless","server":"h","port":1,"uuid":"u","udp":true,"tls":true,"sni":"a"})"},
      {"undecodable fragment", "vless://u@h:1#%zz",
       R"({"name":"h:1","type":"vless","server":"h","port":1,"uuid":"u","udp":true})"},
      {"'?' after '#' belongs to the name", "vless://u@h:1#n?type=ws",
       R"({"name":"n?type=ws","type":"vless","server":"h","port":1,"uuid":"u","udp":true})"},
      {"xhttp path", "vless://u@h:0?type=xhttp&path=/x%2520y",
       R"({"name":"h:0","type":"vless","server":"h","port":0,"uuid":"u","udp":true,"network":"xhttp","xhttp-path":"/x y"})"},
      {"empty pairs and keys without values", "vless://u@h:1?&&sni&type=splithttp&path=/p",
       R"({"name":"h:1","type":"vless","server":"h","port":1,"uuid":"u","udp":true,"network":"splithttp",)"
       R"("splithttp-path":"/p"})"},
  });
}

TEST(ParseVLess, FailsWithItsTexts) {
  runCases({
      {"two '@'", "vless://a@b@h:1", "error: invalid vless link format"},
      {"no user", "vless://h:1", "error: invalid vless link format"},
      {"IPv6 literal", "vless://u@[2001:db8::1]:443", "error: invalid server:port format"},
      {"no port", "vless://u@h", "error: invalid server:port format"},
      {"slash before the query", "vless://u@h:443/?type=ws", R"(error: invalid port: "443/" is not a decimal integer)"},
  });
  EXPECT_EQ(ParseVLess("trojan://x").error().Text(), "invalid vless link");
}

TEST(ParseTrojan, ReadsTheUrlForm) {
  runCases({
      {"websocket over tls", "trojan://pa%40ss@h.example:443?security=tls&sni=s&type=ws&path=/p&host=x&flow=f#T",
       R"({"name":"T","type":"trojan","server":"h.example","port":443,"password":"pa%40ss","udp":true,"tls":true,)"
       R"("sni":"s","network":"ws","ws-path":"/p","ws-headers":{"Host":"x"}})"},
      {"reality is not tls for trojan", "trojan://p@h:443?security=reality",
       R"({"name":"h:443","type":"trojan","server":"h","port":443,"password":"p","udp":true})"},
  });
  runCases({{"no user", "trojan://h:443", "error: invalid trojan link format"}});
  EXPECT_EQ(ParseTrojan("vless://x").error().Text(), "invalid trojan link");
}

TEST(ParseSS, ReadsBothForms) {
  runCases({
      {"user-info form", "ss://" + std64("aes-256-gcm:pass") + "@h:8388#My%20SS",
       R"({"name":"My SS","type":"ss","server":"h","port":8388,"password":"pass","cipher":"aes-256-gcm","udp":true})"},
      {"URL-safe user info", "ss://" + url64("chacha20-ietf-poly1305:?\?>?") + "@h:1",
       R"({"name":"h:1","type":"ss","server":"h","port":1,"password":"??>?","cipher":"chacha20-ietf-poly1305","udp":true})"},
      {"whole link in Base64", "ss://" + url64("aes-128-gcm:p:w@192.0.2.1:443") + "#n",
       R"({"name":"n","type":"ss","server":"192.0.2.1","port":443,"password":"p:w","cipher":"aes-128-gcm","udp":true})"},
      {"plugin options percent-encoded",
       "ss://" + url64("m:p") + "@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dx",
       R"({"name":"h:1","type":"ss","server":"h","port":1,"password":"p","cipher":"m","udp":true,"plugin":"obfs-local",)"
       R"("plugin-opts":{"obfs":"http","obfs-host":"x"}})"},
      {"options without '=' ignored, later '=' kept",
       "ss://" + url64("m:p") + "@h:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Da=b",
       R"({"name":"h:1","type":"ss","server":"h","port":1,"password":"p","cipher":"m","udp":true,"plugin":"v2ray-plugin",)"
       R"("plugin-opts":{"host":"a=b","mode":"websocket"}})"},
      {"raw ';' drops the plugin", "ss://" + url64("m:p") + "@h:1?plugin=obfs-local;obfs=http",
       R"({"name":"h:1","type":"ss","server":"h","port":1,"password":"p","cipher":"m","udp":true})"},
      {"plugin without options", "ss://" + url64("m:p") + "@h:1?plugin=simple",
       R"({"name":"h:1","type":"ss","server":"h","port":1,"password":"p","cipher":"m","udp":true,"plugin":"simple"})"},
  });
}

TEST(ParseSS, FailsWithItsTexts) {
  runCases({
      {"plain user info", "ss://aes-256-gcm:pass@h:1", "error: failed to decode userinfo: illegal base64 data"},
      {"undecodable whole link", "ss://!!", "error: failed to decode ss link: illegal base64 data"},
      {"whole link without '@'", "ss://" + url64("m:p"), "error: invalid ss link format"},
      {"two '@'", "ss://a@b@c", "error: invalid ss link format"},
      {"no method", "ss://" + url64("mp") + "@h:1", "error: invalid method:password format"},
      {"whole link, no method", "ss://" + url64("mp@h:1"), "error: invalid method:password format"},
      {"whole link, bad address", "ss://" + url64("m:p@h"), "error: invalid server:port format"},
  });
  EXPECT_EQ(ParseSS("ssr://x").error().Text(), "invalid ss link");
}

TEST(ParseLink, TrimsAndDispatchesOnTheExactScheme) {
  runCases({
      {"white space around", "\xC2\xA0 \r\nvless://u@h:1 \n",
       R"({"name":"h:1","type":"vless","server":"h","port":1,"uuid":"u","udp":true})"},
      {"upper-case scheme", "VMESS://abc", "error: unsupported link format: VMESS://abc"},
      {"first 20 bytes shown", "  http://example.com/a/very/long/path", "error: unsupported link format: http://example.com/a"},
      {"ssr", "ssr://abc", "error: unsupported link format: ssr://abc"},
      {"empty", "", "error: unsupported link format: "},
  });
}

TEST(ParseLinks, KeepsSuccessesAndFailsOnlyWhenNothingParsed) {
  auto some = ParseLinks({"", "vless://u@h:1", "bad one", "trojan://p@h:2"});
  ASSERT_TRUE(some) << some.error().Text();
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].Type, "vless");
  EXPECT_EQ((*some)[1].Type, "trojan");

  auto none = ParseLinks({"bad1", "", "vless://h:1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "failed to parse any links: [unsupported link format: bad1 invalid vless link format]");

  for (const auto& empty : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    auto result = ParseLinks(empty);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
  }
}

TEST(GetStringValue, WritesEachJsonType) {
  struct ValueCase {
    std::string json;
    std::string want;
  };
  const ValueCase cases[] = {
      {"null", ""},
      {R"("text")", "text"},
      {"443", "443"},
      {"443.5", "443.5"},
      {"1e2", "100"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"0.1", "0.1"},
      {"9007199254740993", "9007199254740992"},
      {"true", "true"},
      {"false", "false"},
      {R"(["h2","http/1.1"])", "[h2 http/1.1]"},
      {R"([1,[2,"x"],[]])", "[1 [2 x] []]"},
      {R"({"b":1,"a":{"c":true}})", "map[a:map[c:true] b:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const ordered_json value = ordered_json::parse(c.json);
    EXPECT_EQ(getStringValue(&value), c.want);
  }
  EXPECT_EQ(getStringValue(nullptr), "");
}

TEST(GetStringValue, SurvivesDeepNesting) {
  const size_t depth = 100000;
  const ordered_json value = ordered_json::parse(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_EQ(getStringValue(&value).size(), 2 * depth);
}

}  // namespace
}  // namespace qm::convert
