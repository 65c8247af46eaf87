#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/router.h"

namespace qm::http {

// What the CORS middleware answers with; the owner of the settings fills it.
struct CorsOptions {
  bool enabled = false;
  std::vector<std::string> allowedOrigins;
  std::vector<std::string> allowedMethods;
  std::vector<std::string> allowedHeaders;
  std::vector<std::string> exposeHeaders;
  bool allowCredentials = false;
  int64_t maxAge = 0;
};

// The CORS middleware. It asks for the options on every request, so a change
// to them applies at once; when enabled it answers every OPTIONS request
// itself with 204. The owner hands out a shared record, so that asking
// costs no copy of the lists.
Middleware CorsMiddleware(std::function<std::shared_ptr<const CorsOptions>()> options);
// The same for options made afresh on each call.
Middleware CorsMiddleware(std::function<CorsOptions()> options);

}  // namespace qm::http
