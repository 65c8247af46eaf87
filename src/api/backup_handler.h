#pragma once

#include "config/config.h"
#include "http/router.h"

namespace qm::api {

// The archive of the core's whole working directory: download it, upload it
// back. Each request keeps its archive in a temporary file of its own that is
// gone when the request ends. Holds a reference only; safe from any thread;
// both operations block.
struct BackupHandler {
  config::ConfigStore& config;

  http::Response CreateBackup(http::Request& request);
  http::Response RestoreBackup(http::Request& request);
};

// Registers the two routes on the /backup group.
void RegisterBackupRoutes(http::RouteGroup group, BackupHandler& handler);

}  // namespace qm::api
