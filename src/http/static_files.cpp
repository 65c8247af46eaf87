/*
 * Turns a regular file or an in-memory buffer into an HTTP response with Last-Modified and
 * If-Modified-Since, one byte range per request, If-Range, a content type by extension and an
 * attachment Content-Disposition. ServeFile opens and stats the file, then hands its size and
 * mtime to answer, which sets the headers, picks 200, 206, 304 or 416, and only then calls
 * makeSource for the bytes to send. FileSource reads that span with pread, and BufferSource copies
 * it from a view. A 304 or 416 answer never creates a source, so it carries no body.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "common/fs.h"

namespace qm::http {
namespace {

using Clock = std::chrono::system_clock;

// Reads [offset, offset + length) of an open file.
class FileSource : public BodySource {
 public:
  // left_ counts the bytes still to send, while size_ stays the span's full length for Size().
  FileSource(UniqueFd fd, std::string path, uint64_t offset, uint64_t length)
      : fd_(std::move(fd)), path_(std::move(path)), offset_(offset), left_(length), size_(length) {}
  std::optional<uint64_t> Size() const override { return size_; }
  Result<size_t> Read(std::span<char> into) override {
    // Capping by left_ makes Read return 0 once the span is sent, which ends the body even if the
    // file goes on.
    size_t want = static_cast<size_t>(std::min<uint64_t>(into.size(), left_));
    if (want == 0) return 0;
    for (;;) {
      // pread at offset_ leaves the descriptor's own file position unused.
      ssize_t n = ::pread(fd_.get(), into.data(), want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ErrnoError("read " + path_, errno));
      // A file that shrank under us ends early; the connection is closed.
      if (n == 0) return Fail("read " + path_ + ": file shrank while being sent");
      offset_ += static_cast<uint64_t>(n);
      left_ -= static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
  uint64_t offset_;
  uint64_t left_;
  uint64_t size_;
};

// Holds only a view, so the bytes passed to ServeBuffer must stay alive until the body has been
// read.
class BufferSource : public BodySource {
 public:
  explicit BufferSource(std::string_view data) : data_(data) {}
  std::optional<uint64_t> Size() const override { return data_.size(); }
  Result<size_t> Read(std::span<char> into) override {
    // sent_ never passes data_.size(), so the subtraction cannot wrap.
    size_t n = std::min(into.size(), data_.size() - sent_);
    std::memcpy(into.data(), data_.data() + sent_, n);
    sent_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t sent_ = 0;
};

struct ByteRange {
  uint64_t first;
  uint64_t last;  // inclusive
};

// Only whole-text digits count: a sign, trailing junk or a value that overflows uint64_t gives
// nullopt, and so does empty text, which tells "-N" and "N-" apart.
std::optional<uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RangeAnswer { kWhole, kPartial, kUnsatisfiable };

// One "bytes=" range against a content of `size` bytes. Syntax we do not
// serve (other units, several ranges, garbage) gets the whole content.
RangeAnswer parseRange(std::string_view header, uint64_t size, ByteRange& range) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeAnswer::kWhole;
  header.remove_prefix(kPrefix.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  // Several ranges are not served as multipart; the client gets the whole content instead.
  if (header.find(',') != std::string_view::npos) return RangeAnswer::kWhole;
  size_t dash = header.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::kWhole;
  auto first = parseNumber(header.substr(0, dash));
  auto last = parseNumber(header.substr(dash + 1));
  if (!first) {
    // "-N": the last N bytes.
    if (!last) return RangeAnswer::kWhole;
    // "-0", or any suffix range on empty content, asks for no bytes and so cannot be satisfied.
    if (*last == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    // With size 1000, "-300" gives {700, 999} and "-5000" is clamped to {0, 999}.
    range = {size - std::min(*last, size), size - 1};
    return RangeAnswer::kPartial;
  }
  // "5-" runs to the end, while "5-x" has a non-empty last part that fails to parse and is served
  // whole.
  if (!last && dash + 1 != header.size()) return RangeAnswer::kWhole;
  // A reversed range such as "500-100" is invalid syntax, so the whole content is sent, not 416.
  if (last && *last < *first) return RangeAnswer::kWhole;
  if (*first >= size) return RangeAnswer::kUnsatisfiable;
  // The end is clamped: with size 1000, "900-2000" gives {900, 999}.
  range = {*first, last ? std::min(*last, size - 1) : size - 1};
  return RangeAnswer::kPartial;
}

// The answer for content of `size` bytes; `makeSource` yields the body for
// a byte range.
template <class MakeSource>
Response answer(const Request& request, uint64_t size, std::string contentType,
                std::optional<Clock::time_point> lastModified, MakeSource makeSource) {
  Response response;
  response.headers.Set("Accept-Ranges", "bytes");
  std::string modified;
  if (lastModified) {
    modified = HttpDate(*lastModified);
    response.headers.Set("Last-Modified", modified);
    auto since = ParseHttpDate(request.headers.Value("If-Modified-Since"));
    // HTTP dates carry whole seconds; without the floor, an mtime of 10.5 s would stay newer than
    // the 10 s date the client echoes back, and 304 would never be sent.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*lastModified);
    // When If-None-Match is present, the date is ignored and the full answer follows.
    if (since && seconds <= *since && !request.headers.Get("If-None-Match")) {
      response.status = 304;
      return response;
    }
  }
  response.headers.Set("Content-Type", std::move(contentType));

  // For empty content this placeholder is {0, 0}, but the whole answer asks makeSource for length
  // size, which is 0.
  ByteRange range{0, size == 0 ? 0 : size - 1};
  RangeAnswer kind = RangeAnswer::kWhole;
  auto rangeHeader = request.headers.Get("Range");
  // If-Range names the version the client holds; another version gets it all.
  auto ifRange = request.headers.Get("If-Range");
  // If-Range is compared as an exact string with the Last-Modified value sent; when there is no
  // lastModified, any If-Range drops the Range header.
  if (rangeHeader && (!ifRange || (!modified.empty() && *ifRange == modified)))
    kind = parseRange(*rangeHeader, size, range);
  switch (kind) {
    case RangeAnswer::kUnsatisfiable:
      response.status = 416;
      response.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      // A 416 answer has no body, so no Content-Type is sent.
      response.headers.Remove("Content-Type");
      return response;
    case RangeAnswer::kPartial:
      response.status = 206;
      response.headers.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(size));
      // The range is inclusive, so {700, 999} gives a length of 300.
      response.source = makeSource(range.first, range.last - range.first + 1);
      return response;
    case RangeAnswer::kWhole:
      response.status = 200;
      response.source = makeSource(0, size);
      return response;
  }
  // Reached only for a value outside the three enumerators.
  return response;
}

}  // namespace

std::string HttpDate(Clock::time_point time) {
  std::time_t t = Clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<Clock::time_point> ParseHttpDate(std::string_view text) {
  // The copy gives strptime a NUL-terminated string, and the 64-byte cap bounds what is copied.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string copy(text);
  // IMF-fixdate, the obsolete RFC 850 form and asctime, as HTTP asks.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(copy.c_str(), format, &tm);
    // The whole text must be used up, so trailing characters reject a format; timegm reads the
    // fields as UTC.
    if (end && *end == '\0') return Clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

std::string ContentTypeFor(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".yaml", "text/yaml; charset=utf-8"},
      {".yml", "text/yaml; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".gz", "application/gzip"},
  };
  // Only the part from the last dot counts, lowercased: "A.TAR.GZ" gives ".gz". A name with no
  // dot, or with an unknown suffix such as "file.", gets application/octet-stream.
  size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(fileName.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    for (const auto& [suffix, type] : kTypes)
      if (suffix == ext) return std::string(type);
  }
  return "application/octet-stream";
}

Result<Response> ServeFile(const Request& request, const std::filesystem::path& path, std::string contentType) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and the fstat check in the
  // overload below then rejects anything that is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + path.string(), errno));
  return ServeFile(request, std::move(fd), path, std::move(contentType));
}

Result<Response> ServeFile(const Request& request, UniqueFd fd, const std::filesystem::path& path,
                           std::string contentType) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path.string() + ": not a regular file");
  if (contentType.empty()) contentType = ContentTypeFor(path.filename().string());
  // The mtime keeps its nanoseconds, and answer floors them to seconds for comparison.
  const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Each branch of answer calls makeSource at most once, so the lambda can move the descriptor out
  // of the shared holder into the single FileSource; capturing by reference is fine because answer
  // runs before this call returns.
  auto shared = std::make_shared<UniqueFd>(std::move(fd));
  return answer(request, static_cast<uint64_t>(st.st_size), std::move(contentType), modified,
                [&](uint64_t offset, uint64_t length) {
                  return std::make_shared<FileSource>(std::move(*shared), path.string(), offset, length);
                });
}

std::string AttachmentDisposition(std::string_view name) {
  auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
  std::string plain(name);
  // A name made only of printable ASCII goes out as a plain filename parameter.
  if (std::ranges::all_of(plain, printable)) return "attachment; filename=" + plain;
  // For the fallback filename, each non-printable byte becomes '_', and filename* carries the
  // exact bytes: "é.txt" (bytes C3 A9) gives "__.txt" and "%C3%A9.txt".
  for (char& c : plain)
    if (!printable(static_cast<unsigned char>(c))) c = '_';
  // attr-char of RFC 8187: ALPHA / DIGIT / "!#$&+-.^_`|~"; the rest is encoded.
  std::string encoded;
  for (unsigned char c : name) {
    // OR-ing with 0x20 folds uppercase ASCII onto lowercase, so one test covers both cases.
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (alnum || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return "attachment; filename=" + plain + "; filename*=UTF-8''" + encoded;
}

Response ServeBuffer(const Request& request, std::string_view data, std::string contentType,
                     std::optional<Clock::time_point> lastModified) {
  return answer(request, data.size(), std::move(contentType), lastModified, [&](uint64_t offset, uint64_t length) {
    // answer clamps the range to size, so this substr stays within the view.
    return std::make_shared<BufferSource>(data.substr(offset, length));
  });
}

}  // namespace qm::http
