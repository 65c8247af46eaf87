/*
 * Serves a JSON lookup: the body {"domain": "..."} is decoded, resolved with
 * netinfo::ResolveDomain, and answered with success, the domain and the IPv4 and IPv6 address
 * lists, plus an error text on failure. A bad body answers 400 with an empty domain; a failed
 * lookup answers 500 with the domain; both report null for each family. The route runs as blocking
 * work, on the outbound pool when one is passed.
 */
#include "api/dns_handler.h"

#include "common/json_fields.h"
#include "netinfo/dns_lookup.h"

namespace qm::api {
namespace {

using nlohmann::ordered_json;

Result<std::string> decodeDomain(const std::string& body) {
  auto json = ParseJson(body);
  if (!json) return std::unexpected(json.error());
  auto fields = JsonFields::Of(*json);
  if (!fields) return std::unexpected(fields.error());
  auto domain = fields->String("domain");
  if (!domain) return std::unexpected(domain.error());
  // A present but empty string gets past the field read, so it is refused here as missing.
  if (domain->empty()) return Fail("\"domain\" is required");
  return std::move(*domain);
}

// A family without addresses is null, not an empty list.
ordered_json addressList(const std::vector<std::string>& addresses) {
  return addresses.empty() ? ordered_json(nullptr) : ordered_json(addresses);
}

http::Response lookupResponse(int status, const std::string& domain, const netinfo::DomainAddresses& addresses,
                              const std::string& error) {
  ordered_json body{{"success", error.empty()},
                    {"domain", domain},
                    {"ipv4", addressList(addresses.ipv4)},
                    {"ipv6", addressList(addresses.ipv6)}};
  // The error key is added only on failure and comes after the other four keys, since ordered_json
  // keeps insertion order.
  if (!error.empty()) body["error"] = error;
  return http::Response::Json(status, body);
}

}  // namespace

http::Response DNSHandler::LookupDomain(http::Request& request) {
  auto domain = decodeDomain(request.body);
  if (!domain) return lookupResponse(400, "", {}, "invalid request: " + domain.error().Text());
  auto addresses = netinfo::ResolveDomain(*domain);
  if (!addresses) return lookupResponse(500, *domain, {}, "failed to lookup domain: " + addresses.error().Text());
  return lookupResponse(200, *domain, *addresses, "");
}

void RegisterDNSRoutes(http::RouteGroup group, DNSHandler& handler,
                       boost::asio::thread_pool* outbound) {
  // The resolver blocks for as long as its own time limits allow.
  group.Handle("POST", "/lookup", [&handler](http::Request& r) { return handler.LookupDomain(r); },
               http::RouteOptions{.execution = http::Execution::kBlocking, .pool = outbound});
}

}  // namespace qm::api
