/*
 * Wires the /api/v1 API onto the router: the CORS middleware first, then authentication, then
 * every handler group and its routes. Setup builds all handlers inside one heap-allocated
 * Handlers, so the references the route lambdas keep stay valid while the returned pointer lives.
 * The CORS options are rebuilt only when the configuration snapshot changes, and are cached behind
 * an atomic shared pointer that every request reads.
 */
#include "api/routes.h"

#include <atomic>
#include <memory>

#include "api/auth_handler.h"
#include "api/mihomo_handler.h"
#include "api/respond.h"
#include "common/log.h"
#include "files/core_files.h"
#include "http/cors.h"
#include "routing/kernel_inspector.h"

namespace qm::api {
namespace {

// The fields are passed by position, so their order must follow the order http::CorsOptions takes
// them in.
http::CorsOptions corsOptions(const config::CORSConfig& c) {
  return {c.Enabled,        c.AllowedOrigins,   c.AllowedMethods, c.AllowedHeaders,
          c.ExposeHeaders,  c.AllowCredentials, c.MaxAge};
}

// The CORS settings of the current configuration, made again only when the
// configuration changed rather than copied for every request.
class CorsSettings {
 public:
  explicit CorsSettings(config::ConfigStore& config) : config_(config) {}

  std::shared_ptr<const http::CorsOptions> operator()() {
    auto snapshot = config_.Snapshot();
    auto cached = cached_.load();
    // The snapshot is compared by pointer: any new Config from the store counts as a change, even
    // when its CORS fields are equal.
    if (!cached || cached->source != snapshot) {
      cached = std::make_shared<const Cached>(Cached{snapshot, corsOptions(snapshot->API.CORS)});
      cached_.store(cached);
    }
    // Aliasing constructor: the pointer points at the options but keeps the whole Cached alive, so
    // a later replacement never frees options a request still uses.
    return {cached, &cached->options};
  }

 private:
  struct Cached {
    std::shared_ptr<const config::Config> source;
    http::CorsOptions options;
  };
  config::ConfigStore& config_;
  // C++20 atomic shared pointer; loads and stores from concurrent requests need no lock.
  std::atomic<std::shared_ptr<const Cached>> cached_;
};

}  // namespace

std::unique_ptr<Handlers> Setup(http::Router& router, core::MihomoService& mihomoService, core::CoreGate& gate,
                                config::ConfigStore& config, AuthService& auth,
                                subscriptions::SubscriptionService& subscriptions,
                                routing::RoutingInspector* inspector) {
  // CorsSettings holds an atomic and cannot be copied, so the lambda holds it through a shared
  // pointer and stays copyable.
  router.Use(http::CorsMiddleware(
      [settings = std::make_shared<CorsSettings>(config)] { return (*settings)(); }));
  // After CORS, so that a preflight request is answered without a token.
  router.Use(AuthMiddleware(auth));
  // The token given to BackupHandler and the copy kept in handlers->cancel share one stop state,
  // so request_stop on the kept copy reaches the backup.
  std::stop_source cancel;
  auto handlers = std::make_unique<Handlers>(Handlers{ConverterHandler{}, DNSHandler{},
                                                      MihomoHandler{mihomoService, gate, config, std::make_unique<CoreExecutors>()},
                                                      StreamHandler(config, mihomoService),
                                                      MihomoFilesHandler{mihomoService, gate, config}, BackupHandler{config, mihomoService, cancel.get_token()},
                                                      AppHandler{config, mihomoService, gate},
                                                      SubscriptionsHandler{subscriptions}});
  handlers->cancel = cancel;
  // The owned inspector lives in Handlers, so the pointer stays valid as long as the diagnostics
  // that use it.
  if (!inspector) {
    handlers->ownInspector = std::make_unique<routing::KernelInspector>();
    inspector = handlers->ownInspector.get();
  }
  // Built after the inspector is settled, which is why it sits in its own pointer instead of the
  // aggregate above.
  handlers->diagnostics = std::make_unique<DiagnosticsHandler>(config, mihomoService, *inspector);
  // The file folders exist from the start, so that files can be made in them.
  const std::string workingDir = config.Snapshot()->Mihomo.WorkingDir;
  // A failure is only logged; setup goes on and the routes are registered anyway.
  if (auto made = files::EnsureFolders(workingDir); !made)
    logger::Warn("Failed to create the folders under {}: {}", workingDir, made.error().Text());
  auto v1 = router.Group("/api/v1");
  RegisterAuthRoutes(v1.Group("/auth"), auth);
  RegisterConverterRoutes(v1.Group("/converter"), handlers->converter, handlers->outbound.get());
  RegisterDNSRoutes(v1.Group("/dns"), handlers->dns, handlers->outbound.get());
  // Mihomo, stream and files routes all share the /mihomo prefix, so their paths must not clash.
  RegisterMihomoRoutes(v1.Group("/mihomo"), handlers->mihomo);
  RegisterStreamRoutes(v1.Group("/mihomo"), v1.Group("/app"), handlers->stream);
  RegisterFilesRoutes(v1.Group("/mihomo"), handlers->files);
  RegisterBackupRoutes(v1.Group("/backup"), handlers->backup);
  RegisterAppRoutes(v1.Group("/app"), handlers->app, handlers->outbound.get());
  RegisterSubscriptionRoutes(v1, handlers->subscriptions);
  RegisterDiagnosticsRoutes(v1, *handlers->diagnostics);
  return handlers;
}

}  // namespace qm::api
