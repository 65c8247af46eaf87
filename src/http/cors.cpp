#include "http/cors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qm::http {

Middleware CorsMiddleware(std::function<app::CORSConfig()> settings) {
  return [settings = std::move(settings)](Request& request, Response& response) {
    const app::CORSConfig cors = settings();
    if (!cors.Enabled) return true;
    const std::string origin = request.headers.Value("Origin");
    for (const auto& allowed : cors.AllowedOrigins) {
      if (allowed != "*" && allowed != origin) continue;
      if (!origin.empty()) {
        response.headers.Set("Access-Control-Allow-Origin", origin);
      } else if (cors.AllowedOrigins.size() == 1) {
        response.headers.Set("Access-Control-Allow-Origin", allowed);
      }
      break;
    }
    if (cors.AllowCredentials) response.headers.Set("Access-Control-Allow-Credentials", "true");
    if (!cors.AllowedHeaders.empty())
      response.headers.Set("Access-Control-Allow-Headers", fmt::format("{}", fmt::join(cors.AllowedHeaders, ", ")));
    if (!cors.AllowedMethods.empty())
      response.headers.Set("Access-Control-Allow-Methods", fmt::format("{}", fmt::join(cors.AllowedMethods, ", ")));
    if (!cors.ExposeHeaders.empty())
      response.headers.Set("Access-Control-Expose-Headers", fmt::format("{}", fmt::join(cors.ExposeHeaders, ", ")));
    if (cors.MaxAge > 0) response.headers.Set("Access-Control-Max-Age", std::to_string(cors.MaxAge));
    if (request.method == "OPTIONS") {
      response.status = 204;
      response.body.clear();
      return false;
    }
    return true;
  };
}

}  // namespace qm::http
