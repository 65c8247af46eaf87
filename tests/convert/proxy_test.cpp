/*
 * Checks the two text forms of a Proxy: ToJson and ToYaml write the same keys in field order,
 * leave out empty fields, and quote YAML text that would otherwise read back as another type.
 */
#include "convert/proxy.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace qm::convert {
namespace {

// Every field gets a non-empty value, so no key is left out of the output.
Proxy everyField() {
  Proxy p;
  p.Name = "n";
  p.Type = "vless";
  p.Server = "s";
  p.Port = 443;
  p.UUID = "u";
  p.Password = "pw";
  p.Cipher = "c";
  p.UDP = true;
  p.TLS = true;
  p.SNI = "sni";
  p.ALPN = {"h2", "http/1.1"};
  p.Network = "ws";
  p.WSPath = "/ws";
  p.WSHeaders = {{"Host", "h"}};
  p.GRPCServiceName = "g";
  p.SplitHTTPPath = "/s";
  p.XHTTPPath = "/x";
  p.HTTPUpgradePath = "/u";
  p.Flow = "f";
  p.AlterId = 2;
  p.Plugin = "obfs";
  p.PluginOpts = {{"obfs", "http"}, {"host", "x"}};
  p.SkipCertVerify = true;
  return p;
}

TEST(ProxyForms, JsonKeepsFieldOrderAndOmitsEmptyValues) {
  // plugin-opts comes out with its keys sorted, host before obfs, which is not the order in which
  // they were given.
  EXPECT_EQ(ToJson(everyField()).dump(),
            R"({"name":"n","type":"vless","server":"s","port":443,"uuid":"u","password":"pw","cipher":"c","udp":true,)"
            R"("tls":true,"sni":"sni","alpn":["h2","http/1.1"],"network":"ws","ws-path":"/ws","ws-headers":{"Host":"h"},)"
            R"("grpc-service-name":"g","splithttp-path":"/s","xhttp-path":"/x","httpupgrade-path":"/u","flow":"f",)"
            R"("alterId":2,"plugin":"obfs","plugin-opts":{"host":"x","obfs":"http"},"skip-cert-verify":true})");
  // A default Proxy keeps only name, type, server and port; false flags, a zero alterId and empty
  // texts are dropped.
  EXPECT_EQ(ToJson(Proxy{}).dump(), R"({"name":"","type":"","server":"","port":0})");
}

TEST(ProxyForms, YamlUsesTheSameKeysAndQuotesAmbiguousText) {
  // The YAML form ends without a final newline.
  EXPECT_EQ(ToYaml(Proxy{}), "name: \"\"\ntype: \"\"\nserver: \"\"\nport: 0");
  Proxy p = everyField();
  // Each of these texts would read back as a number or a boolean unless it is quoted.
  p.Password = "123456";
  p.Name = "yes";
  p.Server = "1.5";
  const std::string text = ToYaml(p);
  EXPECT_TRUE(text.starts_with("name: \"yes\"\ntype: vless\nserver: \"1.5\"\nport: 443\nuuid: u\npassword: \"123456\"\n"))
      << text;
  // Read back, every text is still text and every key is in place.
  const YAML::Node node = YAML::Load(text);
  // One key for each of the 23 fields that everyField sets.
  EXPECT_EQ(node.size(), 23u);
  EXPECT_EQ(node["password"].as<std::string>(), "123456");
  EXPECT_EQ(node["ws-headers"]["Host"].as<std::string>(), "h");
  EXPECT_EQ(node["plugin-opts"]["obfs"].as<std::string>(), "http");
  EXPECT_EQ(node["alpn"][1].as<std::string>(), "http/1.1");
  EXPECT_EQ(node["alterId"].as<int64_t>(), 2);
  EXPECT_TRUE(node["skip-cert-verify"].as<bool>());
}

}  // namespace
}  // namespace qm::convert
