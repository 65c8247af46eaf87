#pragma once

#include <string_view>

#include "http/message.h"

namespace qm::web {

// The content type of a file, from its extension.
std::string_view ContentTypeFor(std::string_view path);

// The answer for a file's bytes: 200 with the whole content, or 206 with
// the single byte range the request's Range header asks for (416 when it
// lies outside the content). With several ranges, or with If-Range (these
// files have no validator), the whole content is sent. A gzip-compressed
// copy is sent instead of the whole content when the client accepts gzip.
// No caching headers: embedded files have no modification time.
http::Response FileAnswer(const http::Request& request, std::string_view path, std::string_view content,
                          std::string_view gzipped = {});

}  // namespace qm::web
