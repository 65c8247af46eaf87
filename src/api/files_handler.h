#pragma once

#include "config/config.h"
#include "core/core_gate.h"
#include "core/mihomo_service.h"
#include "http/router.h"

namespace qm::api {

// The core's configuration and provider files over HTTP: list, read, create,
// update, upload, download, rename and delete in the three folders under the
// working directory, and the choice of the active configuration. The folder
// comes from the route parameter "dir", which the route registration adds.
// Holds references only; safe from any thread; every operation blocks.
struct MihomoFilesHandler {
  core::MihomoService& mihomoService;
  core::CoreGate& gate;  // restarts go through it
  // Read on every request; config_path is written through it, and saved to
  // the application configuration file the store was loaded from.
  config::ConfigStore& appConfig;

  http::Response GetFiles(http::Request& request);
  http::Response GetFileContent(http::Request& request);
  http::Response CreateFile(http::Request& request);
  http::Response UpdateFile(http::Request& request);
  http::Response DeleteFile(http::Request& request);
  http::Response RenameFile(http::Request& request);
  http::Response DownloadFile(http::Request& request);
  http::Response UploadFile(http::Request& request);
  http::Response GetActiveConfigPath(http::Request& request);
  http::Response SetActiveConfigPath(http::Request& request);
};

// Registers the eight file routes for each folder and the two active-config
// routes on the /mihomo group.
void RegisterFilesRoutes(http::RouteGroup group, MihomoFilesHandler& handler);

}  // namespace qm::api
