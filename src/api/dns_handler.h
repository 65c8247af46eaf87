#pragma once

#include "http/router.h"

namespace qm::api {

// Resolves a domain with the system resolver and returns its addresses by
// family. Holds nothing; safe from any thread.
struct DNSHandler {
  http::Response LookupDomain(http::Request& request);
};

// Registers POST /lookup on the /dns group.
void RegisterDNSRoutes(http::RouteGroup group, DNSHandler& handler,
                       boost::asio::thread_pool* outbound = nullptr);

}  // namespace qm::api
