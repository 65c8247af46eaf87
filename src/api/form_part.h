#pragma once

#include "http/router.h"

namespace qm::api {

// The options of a route that takes a multipart/form-data upload: a blocking
// handler, and a body streamed part by part to temporary files, so an upload
// of any size is never held in memory.
http::RouteOptions StreamedForm();

}  // namespace qm::api
