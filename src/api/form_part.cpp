#include "api/form_part.h"

#include <strings.h>

namespace qm::api {
namespace {

constexpr std::string_view kFormType = "multipart/form-data";
constexpr std::string_view kCrlf = "\r\n";

// The value of `key=` in a header value's parameters, unquoted.
std::string parameter(std::string_view header, std::string_view key) {
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    if (header.size() - pos <= key.size() || strncasecmp(header.data() + pos, key.data(), key.size()) != 0 ||
        header[pos + key.size()] != '=')
      continue;
    std::string_view value = header.substr(pos + key.size() + 1);
    if (value.starts_with('"')) {
      size_t end = value.find('"', 1);
      return std::string(value.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    return std::string(value.substr(0, value.find(';')));
  }
  return {};
}

// The Content-Disposition of a part's header block.
std::string_view disposition(std::string_view head) {
  constexpr std::string_view kName = "content-disposition:";
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find(kCrlf, pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0)
      return line.substr(kName.size());
    pos = end + kCrlf.size();
  }
  return {};
}

}  // namespace

std::expected<FormFile, std::string> FindFormFile(const http::Request& request, std::string_view field) {
  const std::string type = request.headers.Value("Content-Type");
  if (strncasecmp(type.c_str(), kFormType.data(), kFormType.size()) != 0)
    return std::unexpected("the body is not a multipart form");
  const std::string boundary = parameter(type, "boundary");
  if (boundary.empty()) return std::unexpected("the multipart form has no boundary");
  const std::string delimiter = "--" + boundary;
  std::string_view body = request.body;
  size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos).starts_with("--")) break;  // the closing delimiter
    size_t headStart = pos + kCrlf.size();
    size_t headEnd = body.find("\r\n\r\n", headStart);
    if (headEnd == std::string_view::npos) return std::unexpected("the multipart form ends early");
    size_t dataStart = headEnd + 4;
    size_t next = body.find(kCrlf.data() + delimiter, dataStart);
    if (next == std::string_view::npos) return std::unexpected("the multipart form ends early");
    std::string_view value = disposition(body.substr(headStart, headEnd - headStart));
    if (parameter(value, "name") == field && value.find("filename") != std::string_view::npos)
      return FormFile{parameter(value, "filename"), body.substr(dataStart, next - dataStart)};
    pos = next + kCrlf.size();
  }
  return std::unexpected("the form has no file part named \"" + std::string(field) + "\"");
}

}  // namespace qm::api
