#pragma once

// Asks a router directly, without a server, in the server's order: the
// matched route's quick answer, else its handler, or the handler for
// unmatched requests. A streamed body is read whole into `body`.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace qm::web {

// Moves a streamed body into `body`, checking it gives its announced size.
inline void ReadSource(http::Response& response) {
  if (!response.source) return;
  std::array<char, 4096> chunk;
  for (;;) {
    auto read = response.source->Read(chunk);
    ASSERT_TRUE(read) << read.error().Text();
    if (*read == 0) break;
    response.body.append(chunk.data(), *read);
  }
  EXPECT_EQ(response.source->Size(), response.body.size());
  response.source.reset();
}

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
  const http::Route& route = *match->route;
  std::optional<http::Response> answer;
  if (route.options.quick) answer = route.options.quick(request);
  if (!answer) answer = route.handler(request);
  ReadSource(*answer);
  return std::move(*answer);
}

}  // namespace qm::web
