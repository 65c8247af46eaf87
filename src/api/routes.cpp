#include "api/routes.h"

#include "api/auth_handler.h"
#include "api/mihomo_handler.h"
#include "api/respond.h"
#include "http/cors.h"

namespace qm::api {
namespace {

http::CorsOptions corsOptions(const config::CORSConfig& c) {
  return {c.Enabled,        c.AllowedOrigins,   c.AllowedMethods, c.AllowedHeaders,
          c.ExposeHeaders,  c.AllowCredentials, c.MaxAge};
}

}  // namespace

std::unique_ptr<Handlers> Setup(http::Router& router, core::MihomoService& mihomoService,
                                config::ConfigStore& config, AuthService& auth) {
  router.Use(http::CorsMiddleware([&config] { return corsOptions(config.Snapshot()->API.CORS); }));
  // After CORS, so that a preflight request is answered without a token.
  router.Use(AuthMiddleware(auth));
  auto handlers = std::make_unique<Handlers>(
      Handlers{MihomoHandler{mihomoService, config, std::make_unique<CoreExecutors>()}, StreamHandler(config, mihomoService)});
  auto v1 = router.Group("/api/v1");
  RegisterAuthRoutes(v1.Group("/auth"), auth);
  RegisterMihomoRoutes(v1.Group("/mihomo"), handlers->mihomo);
  RegisterStreamRoutes(v1.Group("/mihomo"), v1.Group("/app"), handlers->stream);
  return handlers;
}

}  // namespace qm::api
