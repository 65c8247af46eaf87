#pragma once

#include <optional>

#include "common/error.h"
#include "config/config.h"
#include "http/router.h"

namespace qm::api {

// What an upload carries, for the limit it is held to: a provider or
// configuration file (files.upload_limit_mb), or a backup archive
// (files.restore_limit_mb).
enum class UploadKind { kFile, kArchive };

// Free space an upload leaves on the temporary folder's file system.
inline constexpr uint64_t kUploadSpaceReserve = 4ull << 20;

// The options of a route that takes a multipart/form-data upload: a blocking
// handler, and a body streamed part by part to temporary files, so an upload
// is never held in memory. The body is held to the kind's limit as the
// settings give it when the request arrives, and to the free space of the
// temporary folder; a body past either fails before it is stored whole.
http::RouteOptions StreamedForm(const config::ConfigStore& config, UploadKind kind);

// The answer for an upload stopped by its limit (413) or by the free space
// (507); nullopt for any other body error.
std::optional<http::Response> UploadRefused(const Error& bodyError);

}  // namespace qm::api
