#pragma once

#include <functional>

#include "app/config.h"
#include "http/router.h"

namespace qm::http {

// The CORS middleware. It reads the settings on every request, so a change
// to them applies at once; when enabled it answers every OPTIONS request
// itself with 204.
Middleware CorsMiddleware(std::function<app::CORSConfig()> settings);

}  // namespace qm::http
