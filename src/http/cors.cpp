/*
 * Middleware that adds CORS headers from options fetched on every request and answers OPTIONS
 * requests itself.
 */
#include "http/cors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qm::http {

Middleware CorsMiddleware(std::function<CorsOptions()> options) {
  // Each call makes a fresh shared record from the options returned.
  return CorsMiddleware([options = std::move(options)] { return std::make_shared<const CorsOptions>(options()); });
}

Middleware CorsMiddleware(std::function<std::shared_ptr<const CorsOptions>()> options) {
  return [options = std::move(options)](Request& request, Response& response) {
    const std::shared_ptr<const CorsOptions> settings = options();
    if (!settings || !settings->enabled) return true;
    const CorsOptions& cors = *settings;
    const std::string origin = request.headers.Value("Origin");
    for (const auto& allowed : cors.allowedOrigins) {
      // The first entry equal to the Origin header, or *, decides. A present Origin is echoed
      // back, even when matched through *. With no Origin, the entry itself is sent only when it
      // is the sole one, so a list holding just * yields *.
      if (allowed != "*" && allowed != origin) continue;
      if (!origin.empty()) {
        response.headers.Set("Access-Control-Allow-Origin", origin);
      } else if (cors.allowedOrigins.size() == 1) {
        response.headers.Set("Access-Control-Allow-Origin", allowed);
      }
      break;
    }
    if (cors.allowCredentials) response.headers.Set("Access-Control-Allow-Credentials", "true");
    if (!cors.allowedHeaders.empty())
      response.headers.Set("Access-Control-Allow-Headers", fmt::format("{}", fmt::join(cors.allowedHeaders, ", ")));
    if (!cors.allowedMethods.empty())
      response.headers.Set("Access-Control-Allow-Methods", fmt::format("{}", fmt::join(cors.allowedMethods, ", ")));
    if (!cors.exposeHeaders.empty())
      response.headers.Set("Access-Control-Expose-Headers", fmt::format("{}", fmt::join(cors.exposeHeaders, ", ")));
    if (cors.maxAge > 0) response.headers.Set("Access-Control-Max-Age", std::to_string(cors.maxAge));
    if (request.method == "OPTIONS") {
      response.status = 204;
      response.body.clear();
      // Returning false stops the chain: the 204 with the headers above is the whole answer.
      return false;
    }
    return true;
  };
}

}  // namespace qm::http
