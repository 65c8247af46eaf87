#include "web/static_answer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/strings.h"
#include "web/gunzip.h"

namespace qm::web {
namespace {

struct ByteRange {
  size_t first = 0;
  size_t last = 0;  // inclusive
};

// What a Range header asks of a content of `size` bytes.
enum class RangeKind { kWhole, kRange, kUnsatisfiable };

std::optional<size_t> number(std::string_view text) {
  size_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n". A header of another unit,
// of several ranges or that cannot be read is ignored (the whole content).
RangeKind parseRange(std::string_view header, size_t size, ByteRange& range) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeKind::kWhole;
  std::string_view spec = TrimSpace(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kWhole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  const auto first = number(TrimSpace(spec.substr(0, dash)));
  const auto last = number(TrimSpace(spec.substr(dash + 1)));
  if (!first) {
    // A suffix: the last n bytes.
    if (!last) return RangeKind::kWhole;
    if (*last == 0 || size == 0) return RangeKind::kUnsatisfiable;
    range = {size - std::min(*last, size), size - 1};
    return RangeKind::kRange;
  }
  if (last && *last < *first) return RangeKind::kWhole;
  if (*first >= size) return RangeKind::kUnsatisfiable;
  range = {*first, last ? std::min(*last, size - 1) : size - 1};
  return RangeKind::kRange;
}

// True when Accept-Encoding lists gzip without "q=0".
bool acceptsGzip(const http::Request& request) {
  std::string header = request.headers.Value("Accept-Encoding");
  for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  while (start < header.size()) {
    const size_t end = std::min(header.find(',', start), header.size());
    std::string_view entry = TrimSpace(std::string_view(header).substr(start, end - start));
    start = end + 1;
    const auto semicolon = entry.find(';');
    if (TrimSpace(entry.substr(0, semicolon)) != "gzip") continue;
    if (semicolon == std::string_view::npos) return true;
    std::string q(TrimSpace(entry.substr(semicolon + 1)));
    return !(q == "q=0" || q == "q=0.0" || q == "q=0.00" || q == "q=0.000");
  }
  return false;
}

// The answer `response` was to be, with `length` bytes from `first` on of
// the compressed file as its body. Of the ways to serve a client that takes
// no gzip, this holds least: the body is decompressed piece by piece as the
// client reads it (on the worker pool, like every streamed body), so a
// response holds the decompressor's state and one chunk, never the file,
// however slow or many the clients; the number decompressing at once is
// bounded by the pool. The stream is checked whole first, since damage found
// after the head went out could only cut the answer short: twice the work,
// for the rare client that refuses gzip.
http::Response decompressed(http::Response response, const EmbeddedFile& file, uint64_t first, uint64_t length) {
  auto checked = CheckGzip(file.data, file.Size());
  if (!checked) {
    logger::Error("Failed to serve {}: {}", file.path, checked.error().Text());
    return http::Response::Empty(500);
  }
  auto source = GunzipSource(file.data, first, length);
  if (!source) {
    logger::Error("Failed to serve {}: {}", file.path, source.error().Text());
    return http::Response::Empty(500);
  }
  response.source = std::move(*source);
  return response;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view contentType;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".json", "application/json"},
      {".map", "application/json"},           {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},  {".wasm", "application/wasm"},
  };
  for (const auto& type : kTypes)
    if (path.ends_with(type.extension)) return type.contentType;
  return "application/octet-stream";
}

std::optional<http::Response> FileAnswer(const http::Request& request, const EmbeddedFile& file, Place place) {
  http::Response response;
  response.headers.Set("Content-Type", std::string(ContentTypeFor(file.path)));
  response.headers.Set("Accept-Ranges", "bytes");
  const size_t size = file.Size();
  const auto rangeHeader = request.headers.Get("Range");
  if (rangeHeader && !request.headers.Get("If-Range")) {
    ByteRange range;
    switch (parseRange(*rangeHeader, size, range)) {
      case RangeKind::kRange: {
        response.status = 206;
        response.headers.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
        const size_t length = range.last - range.first + 1;
        if (file.Gzipped()) {
          if (place == Place::kIoThread) return std::nullopt;
          return decompressed(std::move(response), file, range.first, length);
        }
        response.body = std::string(file.data.substr(range.first, length));
        return response;
      }
      case RangeKind::kUnsatisfiable:
        response.status = 416;
        response.headers.Set("Content-Range", "bytes */" + std::to_string(size));
        response.headers.Set("Content-Type", "text/plain; charset=utf-8");
        response.body = "invalid range: failed to overlap";
        return response;
      case RangeKind::kWhole:
        break;
    }
  }
  if (file.Gzipped()) {
    response.headers.Set("Vary", "Accept-Encoding");
    if (acceptsGzip(request)) {
      response.headers.Set("Content-Encoding", "gzip");
      response.body = std::string(file.data);
      return response;
    }
    if (place == Place::kIoThread) return std::nullopt;
    return decompressed(std::move(response), file, 0, size);
  }
  response.body = std::string(file.data);
  return response;
}

void HandleFileRoute(http::Router& router, std::string_view pattern, FileHandler answer) {
  http::RouteOptions options;
  options.execution = http::Execution::kBlocking;
  options.quick = [answer](http::Request& request) { return answer(request, Place::kIoThread); };
  router.Handle(
      "GET", pattern,
      [answer](http::Request& request) {
        auto response = answer(request, Place::kWorkerPool);
        return response ? std::move(*response) : http::Response::Empty(500);
      },
      std::move(options));
}

}  // namespace qm::web
