#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace YAML {
class Emitter;
}

namespace qm::convert {

// The protocol of a proxy: "vmess", "vless", "trojan" or "ss".
using ProxyType = std::string;

// One proxy server as the core's configuration describes it. The JSON and
// YAML forms use the keys in the comments, in field order, and leave out
// empty strings, empty lists and maps, false and 0 where marked "omitted".
struct Proxy {
  std::string Name;                                // "name"
  ProxyType Type;                                  // "type"
  std::string Server;                              // "server"
  int64_t Port = 0;                                // "port"
  std::string UUID;                                // "uuid", omitted
  std::string Password;                            // "password", omitted
  std::string Cipher;                              // "cipher", omitted
  bool UDP = false;                                // "udp", omitted
  bool TLS = false;                                // "tls", omitted
  std::string SNI;                                 // "sni", omitted
  std::vector<std::string> ALPN;                   // "alpn", omitted
  std::string Network;                             // "network", omitted
  std::string WSPath;                              // "ws-path", omitted
  std::map<std::string, std::string> WSHeaders;    // "ws-headers", omitted
  std::string GRPCServiceName;                     // "grpc-service-name", omitted
  std::string SplitHTTPPath;                       // "splithttp-path", omitted
  std::string XHTTPPath;                           // "xhttp-path", omitted
  std::string HTTPUpgradePath;                     // "httpupgrade-path", omitted
  std::string Flow;                                // "flow", omitted
  int64_t AlterId = 0;                             // "alterId", omitted
  std::string Plugin;                              // "plugin", omitted
  std::map<std::string, std::string> PluginOpts;   // "plugin-opts", omitted
  bool SkipCertVerify = false;                     // "skip-cert-verify", omitted

  bool operator==(const Proxy&) const = default;
};

nlohmann::ordered_json ToJson(const Proxy& proxy);
// Writes the record as one YAML mapping; strings that YAML would read as a
// number, a boolean or null are quoted.
void EmitYaml(YAML::Emitter& out, const Proxy& proxy);
std::string ToYaml(const Proxy& proxy);

}  // namespace qm::convert
