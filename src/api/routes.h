#pragma once

#include <string>

#include "api/auth_service.h"
#include "app/config.h"
#include "http/router.h"

namespace qm::api {

// Adds the middleware and registers every /api/v1 route.
void Setup(http::Router& router, app::ConfigStore& config, AuthService& auth);

// The dashboard page at "/" and the answer for unmatched requests: a JSON
// 404 under /api/, the page everywhere else (its own client-side paths).
void AddDashboard(http::Router& router);

}  // namespace qm::api
