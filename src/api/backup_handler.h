#pragma once

#include <stop_token>
#include <string_view>

#include "config/config.h"
#include "core/mihomo_service.h"
#include "http/router.h"

namespace qm::api {

// The start of a backup's temporary name in the temporary folder; the PID of
// the process that makes it follows.
inline constexpr std::string_view kBackupTempPrefix = "quillmarsh-backup-";

// The archive of the core's whole working directory: download it, upload it
// back. Each request keeps its archive in a temporary file of its own that is
// gone when the request ends. The server's own files (its configuration, the
// setup code, the subscription state, the core's PID records and the last
// working configuration) never go into an archive and never come out of one;
// a restored core configuration passes the core's test before it goes in.
// Holds references only; safe from any thread; both operations block, and
// both end early once `stop` is asked.
struct BackupHandler {
  config::ConfigStore& config;
  core::MihomoService& mihomoService;
  std::stop_token stop;

  http::Response CreateBackup(http::Request& request);
  http::Response RestoreBackup(http::Request& request);
};

// Registers the two routes on the /backup group.
void RegisterBackupRoutes(http::RouteGroup group, BackupHandler& handler);

}  // namespace qm::api
