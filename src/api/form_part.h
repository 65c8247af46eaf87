#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qm::api {

// One file part of a multipart/form-data body: the name the client gave and
// the bytes, which point into the request's body.
struct FormFile {
  std::string filename;
  std::string_view data;
};

// The file part called `field` of the request's multipart/form-data body; on
// failure the reason, worded for the client.
std::expected<FormFile, std::string> FindFormFile(const http::Request& request, std::string_view field);

}  // namespace qm::api
