#pragma once

#include <memory>
#include <string>

#include "api/app_handler.h"
#include "api/auth_service.h"
#include "api/backup_handler.h"
#include "api/converter_handler.h"
#include "api/diagnostics_handler.h"
#include "api/dns_handler.h"
#include "api/files_handler.h"
#include "api/mihomo_handler.h"
#include "api/stream_handler.h"
#include "api/subscriptions_handler.h"
#include "config/config.h"
#include "core/core_gate.h"
#include "core/mihomo_service.h"
#include "http/router.h"

namespace qm::api {

// The handler groups, built once by Setup and kept for the life of the process.
struct Handlers {
  ConverterHandler converter;
  DNSHandler dns;
  MihomoHandler mihomo;
  StreamHandler stream;
  MihomoFilesHandler files;
  BackupHandler backup;
  AppHandler app;
  SubscriptionsHandler subscriptions;
  // Where requests that wait on remote servers (subscriptions, look-ups,
  // the public address) run, so they never hold the threads that sign-in,
  // status and the core's control need. Last, so it is joined first.
  std::unique_ptr<boost::asio::thread_pool> outbound = std::make_unique<boost::asio::thread_pool>(2);
  // Asked at shutdown: a backup or restore under way ends within a block.
  std::stop_source cancel{};
  // The kernel reader of the diagnostics when Setup was given none.
  std::unique_ptr<routing::RoutingInspector> ownInspector{};
  std::unique_ptr<DiagnosticsHandler> diagnostics{};
};

// Adds the middleware, builds the handler groups and registers every
// /api/v1 route. The returned groups must outlive the router's use. Every
// start, stop and restart of the core the handlers make goes through gate.
// The diagnostics read the kernel through inspector, or through a
// routing::KernelInspector of their own when it is null.
std::unique_ptr<Handlers> Setup(http::Router& router, core::MihomoService& mihomoService, core::CoreGate& gate,
                                config::ConfigStore& config, AuthService& auth,
                                subscriptions::SubscriptionService& subscriptions,
                                routing::RoutingInspector* inspector = nullptr);

}  // namespace qm::api
