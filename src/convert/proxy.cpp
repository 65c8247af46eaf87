/*
 * Serialises a Proxy to JSON or YAML through one field walk. writeFields names every field in
 * output order along with its omit condition, and JsonWriter or YamlWriter carries out each call
 * against its own output. Boolean, list and map calls decide omission themselves: false or empty
 * is left out. The YAML writer quotes any string that YAML would read back as null, a boolean or a
 * number, so reloaded records keep string types.
 */
#include "convert/proxy.h"

#include <yaml-cpp/yaml.h>

namespace qm::convert {
namespace {

// Walks the fields in their written order, telling the writer which to leave
// out, so that the JSON and YAML forms cannot drift apart.
template <class Writer>
void writeFields(const Proxy& p, Writer& w) {
  // Name, type, server and port are always written, even when empty or 0.
  w.text("name", p.Name, false);
  w.text("type", p.Type, false);
  w.text("server", p.Server, false);
  w.integer("port", p.Port, false);
  w.text("uuid", p.UUID, p.UUID.empty());
  w.text("password", p.Password, p.Password.empty());
  w.text("cipher", p.Cipher, p.Cipher.empty());
  w.boolean("udp", p.UDP);
  w.boolean("tls", p.TLS);
  w.text("sni", p.SNI, p.SNI.empty());
  w.list("alpn", p.ALPN);
  w.text("network", p.Network, p.Network.empty());
  w.text("ws-path", p.WSPath, p.WSPath.empty());
  w.map("ws-headers", p.WSHeaders);
  w.text("grpc-service-name", p.GRPCServiceName, p.GRPCServiceName.empty());
  w.text("splithttp-path", p.SplitHTTPPath, p.SplitHTTPPath.empty());
  w.text("xhttp-path", p.XHTTPPath, p.XHTTPPath.empty());
  w.text("httpupgrade-path", p.HTTPUpgradePath, p.HTTPUpgradePath.empty());
  w.text("flow", p.Flow, p.Flow.empty());
  w.integer("alterId", p.AlterId, p.AlterId == 0);
  w.text("plugin", p.Plugin, p.Plugin.empty());
  w.map("plugin-opts", p.PluginOpts);
  w.boolean("skip-cert-verify", p.SkipCertVerify);
}

// Writes into the caller's object by reference; ordered_json keeps insertion order, so keys appear
// in call order.
struct JsonWriter {
  nlohmann::ordered_json& out;

  void text(const char* key, const std::string& value, bool omit) {
    if (!omit) out[key] = value;
  }
  void integer(const char* key, int64_t value, bool omit) {
    if (!omit) out[key] = value;
  }
  void boolean(const char* key, bool value) {
    // A false value leaves the key out entirely.
    if (value) out[key] = true;
  }
  void list(const char* key, const std::vector<std::string>& value) {
    if (!value.empty()) out[key] = value;
  }
  void map(const char* key, const std::map<std::string, std::string>& value) {
    if (!value.empty()) out[key] = value;
  }
};

// True when YAML would read the plain scalar as something other than text.
bool readsAsOtherType(const std::string& text) {
  // Uses yaml-cpp's own converters, so "true" and "443" count as a boolean and an integer, and a
  // name such as "443" is written in double quotes. The empty string counts too, because a bare
  // empty value would read as null.
  const YAML::Node node(text);
  bool b;
  double d;
  int64_t i;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL" ||
         YAML::convert<bool>::decode(node, b) || YAML::convert<int64_t>::decode(node, i) ||
         YAML::convert<double>::decode(node, d);
}

void emitText(YAML::Emitter& out, const std::string& text) {
  if (readsAsOtherType(text)) out << YAML::DoubleQuoted;
  out << text;
}

struct YamlWriter {
  YAML::Emitter& out;

  void text(const char* key, const std::string& value, bool omit) {
    if (omit) return;
    out << YAML::Key << key << YAML::Value;
    emitText(out, value);
  }
  void integer(const char* key, int64_t value, bool omit) {
    if (!omit) out << YAML::Key << key << YAML::Value << value;
  }
  void boolean(const char* key, bool value) {
    if (value) out << YAML::Key << key << YAML::Value << true;
  }
  void list(const char* key, const std::vector<std::string>& value) {
    if (value.empty()) return;
    out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
    // List items, map keys and map values go through the same test, so an entry like "1" stays a
    // string.
    for (const auto& item : value) emitText(out, item);
    out << YAML::EndSeq;
  }
  void map(const char* key, const std::map<std::string, std::string>& value) {
    if (value.empty()) return;
    out << YAML::Key << key << YAML::Value << YAML::BeginMap;
    for (const auto& [k, v] : value) {
      out << YAML::Key;
      emitText(out, k);
      out << YAML::Value;
      emitText(out, v);
    }
    out << YAML::EndMap;
  }
};

}  // namespace

nlohmann::ordered_json ToJson(const Proxy& proxy) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  JsonWriter writer{out};
  writeFields(proxy, writer);
  return out;
}

// Opens and closes its own mapping, so the record can be placed inside a larger emitter, such as
// one item of a sequence.
void EmitYaml(YAML::Emitter& out, const Proxy& proxy) {
  out << YAML::BeginMap;
  YamlWriter writer{out};
  writeFields(proxy, writer);
  out << YAML::EndMap;
}

std::string ToYaml(const Proxy& proxy) {
  YAML::Emitter out;
  EmitYaml(out, proxy);
  // The emitter's text is copied into the returned string before the emitter is destroyed.
  return out.c_str();
}

}  // namespace qm::convert
