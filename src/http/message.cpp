/*
 * Header storage with case-insensitive names, and the helpers that build JSON, text and empty
 * responses.
 */
#include "http/message.h"

#include <strings.h>

#include <algorithm>

namespace qm::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp never reads past the shorter name.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An indent of -1 gives the compact form, with no newlines or indentation.
template <class J>
std::string dumpCompact(const J& value) {
  // Invalid UTF-8 in a value must not abort the answer.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string value) {
  // Every earlier field of that name is removed and the new one appended, so the field moves to
  // the end of arrival order.
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

Response Response::Json(int status, const nlohmann::json& value) {
  return Text(status, dumpCompact(value), kJsonContentType);
}

Response Response::Json(int status, const nlohmann::ordered_json& value) {
  return Text(status, dumpCompact(value), kJsonContentType);
}

Response Response::Text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", std::move(contentType));
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace qm::http
