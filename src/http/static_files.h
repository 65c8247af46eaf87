#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fs.h"
#include "http/message.h"

namespace qm::http {

// Static-file answers for GET and HEAD: Content-Length, Last-Modified where
// the source has one, If-Modified-Since (304), and single byte ranges (206,
// or 416 when the range lies outside the content). A request for several
// ranges is answered with the whole content (200). The body is streamed in
// chunks, never read whole.

// The file's answer. `contentType` empty: chosen from the file name's
// extension. Fails when the file cannot be opened or is not a regular file;
// the caller words that answer.
[[nodiscard]] Result<Response> ServeFile(const Request& request, const std::filesystem::path& path,
                                         std::string contentType = {});
// The same for a file the caller opened (and checked); `path` names it in errors.
[[nodiscard]] Result<Response> ServeFile(const Request& request, UniqueFd fd, const std::filesystem::path& path,
                                         std::string contentType = {});

// The Content-Disposition value of a download: "attachment; filename=NAME"
// for a name of printable ASCII; for any other name the same with the
// non-ASCII bytes and controls as '_', then an RFC 6266 / 8187 filename* with
// the UTF-8 name percent-encoded.
std::string AttachmentDisposition(std::string_view name);

// The answer for content held in memory for the life of the process (the
// embedded dashboard): `data` must outlive the response.
Response ServeBuffer(const Request& request, std::string_view data, std::string contentType,
                     std::optional<std::chrono::system_clock::time_point> lastModified = std::nullopt);

// A content type for a file name by its extension; "application/octet-stream"
// when unknown.
std::string ContentTypeFor(std::string_view fileName);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace qm::http
