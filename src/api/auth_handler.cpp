/*
 * Guards requests under /api/ with bearer tokens and serves the sign-in routes. The middleware
 * takes a token from the Authorization header or, on a WebSocket upgrade, from
 * Sec-WebSocket-Protocol, and validates it with AuthService for the client's address. A valid
 * token is stored in request.context under "token", and the status and logout handlers read that
 * entry, so the middleware must run before them. Without a valid token, only the three listed
 * public routes get through and everything else gets a 401. Setup and login parse a JSON body and
 * map each AuthService outcome to an HTTP status.
 */
#include "api/auth_handler.h"

#include <strings.h>

#include <array>

#include "api/respond.h"
#include "common/json_fields.h"
#include "common/strings.h"

namespace qm::api {
namespace {

using nlohmann::json;

// Key that is present in request.context only after the middleware validated the token: status
// reports it as "authenticated" and logout revokes it.
constexpr char kContextToken[] = "token";
constexpr char kBearerProtocol[] = "bearer";

struct PublicRoute {
  std::string_view method;
  std::string_view path;
};
// Compared with the full request path and exact method. They let a client without a token ask the
// status, set the first password and log in.
constexpr std::array kPublicRoutes = {
    PublicRoute{"GET", "/api/v1/auth/status"},
    PublicRoute{"POST", "/api/v1/auth/setup"},
    PublicRoute{"POST", "/api/v1/auth/login"},
};

// Accepts the scheme in any case, with spaces trimmed. "  Bearer  abc " gives "abc", while a bare
// "Bearer " gives empty, which the middleware treats as no token.
std::string bearerFromHeader(const http::Request& request) {
  const std::string header = request.headers.Value("Authorization");
  std::string_view value = TrimSpace(header);
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size() || strncasecmp(value.data(), kScheme.data(), kScheme.size()) != 0) return {};
  return std::string(TrimSpace(value.substr(kScheme.size())));
}

bool isWebSocketUpgrade(const http::Request& request) {
  return strcasecmp(request.headers.Value("Upgrade").c_str(), "websocket") == 0;
}

// "bearer, <token>" in Sec-WebSocket-Protocol.
std::string bearerFromSubprotocol(const http::Request& request) {
  const std::string header = request.headers.Value("Sec-WebSocket-Protocol");
  std::string_view value = header;
  // Only the text before the first comma must be "bearer" (any case); everything after it,
  // trimmed, is the token. "bearer, abc" gives "abc", and a header without a comma gives empty.
  size_t comma = value.find(',');
  if (comma == std::string_view::npos) return {};
  if (strcasecmp(std::string(TrimSpace(value.substr(0, comma))).c_str(), kBearerProtocol) != 0) return {};
  return std::string(TrimSpace(value.substr(comma + 1)));
}

// The "password" of a JSON body; nullopt when the body is not such an object.
std::optional<std::string> passwordFrom(const http::Request& request) {
  // The depth is checked before parsing, and parse is called without exceptions, so malformed text
  // yields a discarded value instead of a throw.
  if (!JsonDepthWithin(request.body)) return std::nullopt;
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("password");
  // A body without "password" yields an empty string rather than a failure, and AuthService judges
  // it from there.
  if (it == body.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The "setup_code" of a JSON body: nullopt inside when absent; nullopt
// outside when the body is not such an object or the code is no text.
std::optional<std::optional<std::string>> setupCodeFrom(const http::Request& request) {
  if (!JsonDepthWithin(request.body)) return std::nullopt;
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("setup_code");
  // An absent code leaves the outer optional engaged with an empty inner one, so Setup receives no
  // code rather than the request being refused with 400.
  if (it == body.end()) return std::optional<std::string>();
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

http::Response tokenAnswer(const std::string& token) { return QuerySuccess(json{{"token", token}}); }

}  // namespace

http::Middleware AuthMiddleware(AuthService& auth) {
  // Returning true lets the request go on. Returning false stops it with response already filled
  // in.
  return [&auth](http::Request& request, http::Response& response) {
    if (!request.path.starts_with("/api/")) return true;
    std::string token = bearerFromHeader(request);
    bool viaSubprotocol = false;
    // The subprotocol is read only when the Authorization header gave nothing and the request is a
    // WebSocket upgrade.
    if (token.empty() && isWebSocketUpgrade(request)) {
      token = bearerFromSubprotocol(request);
      viaSubprotocol = !token.empty();
    }
    if (!token.empty() && auth.Validate(token, request.remoteAddress)) {
      request.context[kContextToken] = token;
      // Answers with "bearer", one of the values the client offered, as the chosen subprotocol, so
      // the token itself is never echoed back.
      if (viaSubprotocol) response.headers.Set("Sec-WebSocket-Protocol", kBearerProtocol);
      return true;
    }
    // The token is checked before this list, so a public route still sees a valid token in
    // context. An invalid token does not block a public route.
    for (const auto& route : kPublicRoutes)
      if (request.method == route.method && request.path == route.path) return true;
    // Built once and copied for each refusal.
    static const http::Response kRefused = [] {
      http::Response refused = ErrorAnswer(401, "unauthorized");
      refused.headers.Set("WWW-Authenticate", "Bearer");
      return refused;
    }();
    http::Response refused = kRefused;
    // Headers already set on response are carried over onto the 401, replacing any of the same
    // name.
    for (const auto& [name, value] : response.headers.fields()) refused.headers.Set(name, value);
    response = std::move(refused);
    return false;
  };
}

namespace {

// The sign-in routes answer anyone: their bodies (a password, a code) fit
// in a few hundred bytes, so nobody can make the server hold more.
constexpr uint64_t kSignInBodyLimit = 4096;

// Caps the body size for each sign-in route, whatever the group's default limit.
http::RouteOptions signInRoute(http::Execution execution) {
  http::RouteOptions options;
  options.execution = execution;
  options.bodyLimit = kSignInBodyLimit;
  return options;
}

}  // namespace

void RegisterAuthRoutes(http::RouteGroup group, AuthService& auth) {
  group.Handle("GET", "/status", [&auth](http::Request& request) {
    // "authenticated" is true only if the middleware stored a validated token for this request.
    return QuerySuccess(json{{"authenticated", request.context.contains(kContextToken)},
                             {"password_set", auth.PasswordSet()},
                             {"setup_code_required", auth.SetupCodeRequired(request.remoteAddress)}});
  });

  group.Handle(
      "POST", "/setup",
      [&auth](http::Request& request) {
        auto password = passwordFrom(request);
        if (!password) return QueryFailure(400, "invalid request body");
        auto code = setupCodeFrom(request);
        if (!code) return QueryFailure(400, "invalid request body");
        // The inner optional is passed on, so an absent code reaches Setup as nullopt.
        auto result = auth.Setup(*password, request.remoteAddress, *code);
        switch (result.outcome) {
          case AuthService::SetupOutcome::kCodeRequired: return QueryFailure(403, "setup code required");
          case AuthService::SetupOutcome::kCodeInvalid: return QueryFailure(403, "invalid setup code");
          case AuthService::SetupOutcome::kThrottled: return QueryFailure(429, "too many login attempts");
          case AuthService::SetupOutcome::kDone: return tokenAnswer(result.token);
          case AuthService::SetupOutcome::kAlreadySet: return QueryFailure(409, "password already set");
          case AuthService::SetupOutcome::kTooShort:
            return QueryFailure(400, kPasswordTooShort);
          case AuthService::SetupOutcome::kSaveFailed:
            return QueryFailure(500, "failed to save password: " + result.error);
        }
        // Reached only if the outcome holds a value that none of the cases above name.
        return QueryFailure(500, "unexpected setup outcome");
      },
      signInRoute(http::Execution::kBlocking));

  group.Handle(
      "POST", "/login",
      [&auth](http::Request& request) {
        auto password = passwordFrom(request);
        if (!password) return QueryFailure(400, "invalid request body");
        auto result = auth.Login(*password, request.remoteAddress);
        switch (result.outcome) {
          case AuthService::LoginOutcome::kDone: return tokenAnswer(result.token);
          case AuthService::LoginOutcome::kWrongPassword: return QueryFailure(401, "invalid password");
          case AuthService::LoginOutcome::kThrottled: return QueryFailure(429, "too many login attempts");
        }
        return QueryFailure(500, "unexpected login outcome");
      },
      signInRoute(http::Execution::kBlocking));

  group.Handle(
      "POST", "/logout",
      [&auth](http::Request& request) {
        // Logout is not among kPublicRoutes, so the middleware has normally stored a validated
        // token here before this runs.
        auth.Revoke(request.context[kContextToken]);
        return MessageAnswer(200, "Logged out");
      },
      signInRoute(http::Execution::kInline));
}

}  // namespace qm::api
