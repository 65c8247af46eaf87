#pragma once

#include "api/auth_service.h"
#include "http/router.h"

namespace qm::api {

// Requires a valid bearer token on every /api/ request but the sign-in
// routes. The token comes in the Authorization header or, for browsers'
// WebSocket connections, as the subprotocol list "bearer, <token>".
http::Middleware AuthMiddleware(AuthService& auth);

// GET /status, POST /setup, /login and /logout under the given group.
void RegisterAuthRoutes(http::RouteGroup group, AuthService& auth);

}  // namespace qm::api
