#pragma once

// The rows of each routing mode as `nft -j list ruleset` shows them, for the
// tests that compare what the kernel holds with what the mode should install.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm::routing::test_support {

using nlohmann::json;

inline json Match(const std::string& left, const json& right) {
  return json::parse(R"({"match":{"op":"==","left":)" + left + R"(,"right":)" + right.dump() +
                     "}}");
}
inline const json kCounter = json::parse(R"({"counter":{"packets":0,"bytes":0}})");
inline const json kAccept = json::parse(R"({"accept":null})");
inline const json kReturn = json::parse(R"({"return":null})");
inline json L4(const char* proto) { return Match(R"({"meta":{"key":"l4proto"}})", proto); }
inline json Ifname(bool output, const std::string& name) {
  return Match(output ? R"({"meta":{"key":"oifname"}})" : R"({"meta":{"key":"iifname"}})", name);
}
inline json DaddrPrefix(const char* network, int length) {
  return Match(R"({"payload":{"protocol":"ip","field":"daddr"}})",
               json{{"prefix", {{"addr", network}, {"len", length}}}});
}

// The bypass lists of VPNs and containers: the interface a packet came in by
// (or, in output chains, leaves by), the one its route leaves by, its address.
inline json BypassIfname(bool output) {
  return Match(output ? R"({"meta":{"key":"oifname"}})" : R"({"meta":{"key":"iifname"}})", "@bypass_iface");
}
inline json BypassRoute() {
  return Match(R"({"fib":{"result":"oifname","flags":["daddr"]}})", "@bypass_iface");
}
inline json BypassDaddr(bool ipv6) {
  return ipv6 ? Match(R"({"payload":{"protocol":"ip6","field":"daddr"}})", "@bypass_ip6")
              : Match(R"({"payload":{"protocol":"ip","field":"daddr"}})", "@bypass_ip");
}
// The bypass rows of a chain, each ending in verdict.
inline std::vector<json> BypassRows(bool output, bool ipv6, const std::vector<json>& verdict) {
  auto row = [&](const json& match) {
    json r = json::array({match});
    for (const json& v : verdict) r.push_back(v);
    return r;
  };
  std::vector<json> rows = {row(BypassIfname(output))};
  if (!output) rows.push_back(row(BypassRoute()));
  rows.push_back(row(BypassDaddr(false)));
  if (ipv6) rows.push_back(row(BypassDaddr(true)));
  return rows;
}

// Loopback and the private networks, in the order both modes test them.
inline std::vector<json> LocalNetworkMatches() {
  return {DaddrPrefix("127.0.0.0", 8), DaddrPrefix("10.0.0.0", 8), DaddrPrefix("172.16.0.0", 12),
          DaddrPrefix("192.168.0.0", 16)};
}

// A chain of the TUN table: prerouting tests the input interface, output the
// output interface; the marking rows follow the modes.
inline std::vector<json> ExpectedTunRows(bool output, bool tcp, bool udp,
                                         const std::string& device) {
  std::vector<json> rows = {json::array({Ifname(output, "lo"), kAccept}),
                            json::array({Ifname(output, device), kAccept})};
  for (const json& network : LocalNetworkMatches()) rows.push_back(json::array({network, kAccept}));
  for (const json& row : BypassRows(output, false, {kAccept})) rows.push_back(row);
  auto marking = [](const char* proto) {
    return json::array(
        {Match(R"({"meta":{"key":"mark"}})", 0), L4(proto),
         json::parse(R"({"mangle":{"key":{"meta":{"key":"mark"}},"value":200}})"), kAccept});
  };
  if (tcp) rows.push_back(marking("tcp"));
  if (udp) rows.push_back(marking("udp"));
  return rows;
}

// The chain nat_output of the REDIRECT table. nft hides the "meta nfproto
// ipv4" in front of an IPv4 address test: it is implied there.
inline std::vector<json> ExpectedRedirectRows() {
  std::vector<json> rows = {json::array({Ifname(true, "lo"), kAccept}),
                            json::array({Match(R"({"meta":{"key":"mark"}})", 256), kCounter, kReturn})};
  for (const json& network : LocalNetworkMatches()) rows.push_back(json::array({network, kAccept}));
  // In an output chain the route is known: no routing look-up.
  rows.push_back(json::array({BypassIfname(true), kAccept}));
  rows.push_back(json::array({BypassDaddr(false), kAccept}));
  rows.push_back(json::array({BypassDaddr(true), kAccept}));
  rows.push_back(json::array({L4("tcp"), kCounter, json::parse(R"({"redirect":{"port":7891}})")}));
  return rows;
}

}  // namespace qm::routing::test_support
