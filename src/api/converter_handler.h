#pragma once

#include "http/router.h"

namespace qm::api {

// Share links, pasted subscriptions and subscription addresses turned into
// proxy records. Holds nothing; safe from any thread.
struct ConverterHandler {
  http::Response ParseProxies(http::Request& request);
};

// Registers POST /parse on the /converter group.
void RegisterConverterRoutes(http::RouteGroup group, ConverterHandler& handler,
                             boost::asio::thread_pool* outbound = nullptr);

}  // namespace qm::api
