#include "api/routes.h"

#include "api/auth_handler.h"
#include "api/mihomo_handler.h"
#include "api/respond.h"
#include "http/cors.h"

namespace qm::api {
namespace {

constexpr char kHtmlContentType[] = "text/html; charset=utf-8";
constexpr char kApiPrefix[] = "/api/";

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
  auto handlers = std::make_unique<Handlers>(Handlers{ConverterHandler{}, DNSHandler{},
                                                      MihomoHandler{mihomoService, config},
                                                      StreamHandler(config, mihomoService),
                                                      AppHandler{config, mihomoService}});
  auto v1 = router.Group("/api/v1");
  RegisterAuthRoutes(v1.Group("/auth"), auth);
  RegisterConverterRoutes(v1.Group("/converter"), handlers->converter);
  RegisterDNSRoutes(v1.Group("/dns"), handlers->dns);
  RegisterMihomoRoutes(v1.Group("/mihomo"), handlers->mihomo);
  RegisterStreamRoutes(v1.Group("/mihomo"), v1.Group("/app"), handlers->stream);
  RegisterAppRoutes(v1.Group("/app"), handlers->app);
  return handlers;
}

void AddDashboard(http::Router& router) {
  // The dashboard bundle is not built into the program yet; an empty page stands in.
  auto page = [](http::Request&) { return http::Response::Text(200, "", kHtmlContentType); };
  router.Handle("GET", "/", page);
  router.NoRoute([page](http::Request& request) {
    if (request.path.starts_with(kApiPrefix)) return ErrorAnswer(404, "Not found");
    return page(request);
  });
}

}  // namespace qm::api
