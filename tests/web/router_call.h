#pragma once

// Asks a router directly, without a server: the matched route's handler, or
// the handler for unmatched requests.

#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace qm::web {

inline http::Response CallRouter(const http::Router& router, const std::string& method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request request;
  request.method = method;
  request.path = path;
  request.target = path;
  for (const auto& [name, value] : headers) request.headers.Add(name, value);
  auto match = router.Find(method, path);
  if (!match) return router.noRoute()(request);
  request.params = match->params;
  return match->route->handler(request);
}

}  // namespace qm::web
