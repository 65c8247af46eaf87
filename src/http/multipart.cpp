/*
 * Parses a streamed multipart/form-data body as a BodySink. Write appends each chunk to pending_
 * and runs step until it makes no more progress, moving through preamble, boundary, part headers
 * and data. startPart opens each part, and emit sends its data into the last text field or the
 * last part's TempFile. Limits on body size, free space, part count, header size and field size
 * are checked as bytes arrive. The first failure is kept in failed_, drops the stored files and is
 * returned by every later call.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>

#include "http/message.h"

namespace qm::http {
namespace {

constexpr size_t kMaxBoundary = 70;
// Buffer size for copying an upload across file systems in CommitTo.
constexpr size_t kCopyChunk = 64 * 1024;
// Spaces a sender may put after a boundary before its line break.
constexpr size_t kMaxPadding = 64;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ";" of a header value such as
// `form-data; name="a"; filename="b.txt"`, names in lower case. Quoted
// values may hold ";" and backslash escapes.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> Param(std::string_view name) const {
    for (const auto& [n, v] : params)
      if (n == name) return v;
    return std::nullopt;
  }
};

std::optional<HeaderValue> parseHeaderValue(std::string_view text) {
  // Example: form-data; name="a;b"; filename=x.txt gives the value form-data, a name parameter of
  // a;b and a filename parameter of x.txt.
  HeaderValue out;
  size_t semi = text.find(';');
  out.value = std::string(trim(text.substr(0, semi)));
  std::transform(out.value.begin(), out.value.end(), out.value.begin(), ::tolower);
  size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    if (i >= text.size()) break;
    size_t eq = text.find('=', i);
    // A parameter without an equals sign makes the whole value unreadable.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(trim(text.substr(i, eq - i)));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        // A backslash takes the next character literally, so an escaped quote becomes part of the
        // value.
        if (c == '\\' && i < text.size()) {
          value += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      // A quote that is never closed fails the whole value.
      if (!closed) return std::nullopt;
    } else {
      size_t end = text.find(';', i);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(trim(text.substr(i, end - i)));
      i = end;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<> writeAll(int fd, std::span<const char> data, const std::filesystem::path& path) {
  while (!data.empty()) {
    // Loops because write may store fewer bytes than asked, and retries when interrupted.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write " + path.string(), errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<> syncDir(const std::filesystem::path& dir) {
  // An empty parent means the current directory; syncing the directory makes a rename in it
  // durable.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(ErrnoError("sync " + dir.string(), errno));
  return {};
}

Error malformed() { return Error{"malformed multipart body", {}}; }

Error tooLarge() { return Error{"request body too large", {}, ErrorCode::kTooLarge}; }

// Fails when storing `more` bytes in tempDir would eat into the reserve.
Result<> checkFreeSpace(const MultipartOptions& options, uint64_t more) {
  // A reserve of 0 turns the check off.
  if (options.freeSpaceReserve == 0) return {};
  const std::optional<uint64_t> available = AvailableBytes(options.tempDir.string());
  if (!available) return {};  // the writes will tell
  // The first test keeps the subtraction from wrapping. Example: 150 bytes available with a
  // reserve of 100 fails for 60 more bytes, since 50 is less than 60.
  if (*available < options.freeSpaceReserve || *available - options.freeSpaceReserve < more)
    return Fail(ErrorCode::kTooLarge, "not enough free space");
  return {};
}

}  // namespace

// ---- TempFile ------------------------------------------------------------

Result<std::unique_ptr<TempFile>> TempFile::Create(const std::filesystem::path& dir) {
  // The name holds the process id and six X characters, which mkostemp replaces to make it unique.
  std::string name = (dir / (std::string(kUploadTempPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(ErrnoError("create temporary file in " + dir.string(), errno));
  return std::unique_ptr<TempFile>(new TempFile(name, fd));
}

TempFile::~TempFile() {
  // CommitTo empties path_, so a committed file is not removed here.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<> TempFile::Write(std::span<const char> data) {
  if (!fd_.valid()) return Fail("write " + path_.string() + ": file is closed");
  if (auto written = writeAll(fd_.get(), data, path_); !written) return written;
  size_ += data.size();
  return {};
}

Result<> TempFile::CommitTo(const std::filesystem::path& target, bool replace) {
  // path_ is taken first so the destructor will not unlink the file; from here on, each failure
  // removes the source itself.
  std::filesystem::path source = std::exchange(path_, {});
  UniqueFd fd = std::move(fd_);
  auto removeSource = [&] { ::unlink(source.c_str()); };
  // Data is synced before the rename, so the renamed file's contents are on disk first.
  if (::fsync(fd.get()) != 0) {
    removeSource();
    return std::unexpected(ErrnoError("sync " + source.string(), errno));
  }
  // Without replace, an existing target makes the rename fail with EEXIST, which is reported as a
  // conflict.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags) == 0)
    return syncDir(target.parent_path());
  if (errno != EXDEV) {
    int err = errno;
    removeSource();
    Error error = ErrnoError("rename " + target.string(), err);
    if (err == EEXIST) error.code = ErrorCode::kConflict;
    return std::unexpected(std::move(error));
  }
  // Another file system: copy beside the target, then rename there.
  auto copy = Create(target.parent_path());
  if (!copy) {
    removeSource();
    return std::unexpected(copy.error());
  }
  std::vector<char> buffer(kCopyChunk);
  for (off_t offset = 0;;) {
    // Reads at an explicit offset, because the descriptor's position sits at the end after the
    // writes.
    ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      removeSource();
      return std::unexpected(ErrnoError("read " + source.string(), errno));
    }
    if (n == 0) break;
    if (auto written = (*copy)->Write({buffer.data(), static_cast<size_t>(n)}); !written) {
      removeSource();
      return written;
    }
    offset += n;
  }
  removeSource();
  // The copy sits in the target's directory, so this CommitTo renames rather than copying again.
  return (*copy)->CommitTo(target, replace);
}

// ---- MultipartReader -----------------------------------------------------

MultipartReader::MultipartReader(std::string boundary, MultipartOptions options)
    : options_(std::move(options)), delimiter_("\r\n--" + boundary), pending_("\r\n") {}

Result<std::unique_ptr<MultipartReader>> MultipartReader::Create(std::string_view contentType,
                                                                 MultipartOptions options) {
  auto parsed = parseHeaderValue(contentType);
  // Only the lowercased media type is compared; parameters other than boundary are ignored.
  if (!parsed || parsed->value != "multipart/form-data") return Fail("request is not multipart/form-data");
  auto boundary = parsed->Param("boundary");
  // An empty or over-long boundary is refused before any of the body is read.
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary)
    return Fail("multipart boundary missing or too long");
  return std::unique_ptr<MultipartReader>(new MultipartReader(std::move(*boundary), std::move(options)));
}

BodySinkFactory MultipartReader::Factory(MultipartOptions options) {
  return [options = std::move(options)](const Request& request) -> Result<std::unique_ptr<BodySink>> {
    uint64_t announced = 0;
    const std::string length = request.headers.Value("Content-Length");
    // A missing or non-numeric Content-Length skips these early checks, and withinBounds still
    // applies the limits as bytes arrive. Example: an announced 5 GB against a 1 GB limit fails
    // before a byte is read.
    if (std::from_chars(length.data(), length.data() + length.size(), announced).ec == std::errc{}) {
      if (announced > options.bodyBytesLimit) return std::unexpected(tooLarge());
      if (auto space = checkFreeSpace(options, announced); !space) return std::unexpected(space.error());
    }
    auto reader = Create(request.headers.Value("Content-Type"), options);
    if (!reader) return std::unexpected(reader.error());
    return std::unique_ptr<BodySink>(std::move(*reader));
  };
}

Result<> MultipartReader::Write(std::span<const char> chunk) {
  // Failure is sticky: after one, every Write and Finish returns the same error.
  if (failed_) return std::unexpected(*failed_);
  if (state_ == State::kDone) return {};  // the epilogue is ignored
  bodyBytes_ += chunk.size();
  // The chunk is counted before it is buffered, so an oversized chunk is refused without being
  // stored.
  if (auto bounded = withinBounds(); !bounded) {
    failed_ = bounded.error();
    files_.clear();
    pending_.clear();
    return bounded;
  }
  pending_.append(chunk.data(), chunk.size());
  for (bool progressed = true; progressed;) {
    progressed = false;
    if (auto stepped = step(progressed); !stepped) {
      failed_ = stepped.error();
      files_.clear();  // removes the temporary files
      pending_.clear();
      return stepped;
    }
  }
  return {};
}

Result<> MultipartReader::Finish() {
  if (failed_) return std::unexpected(*failed_);
  // Reaching the end before the closing boundary means the body was truncated.
  if (state_ != State::kDone) {
    failed_ = Error{"unexpected end of multipart body", {}};
    files_.clear();
    return std::unexpected(*failed_);
  }
  return {};
}

// One step of the parser over pending_; sets `progressed` when it consumed
// something, so the caller runs it again.
Result<> MultipartReader::step(bool& progressed) {
  static const auto searcher = [](const std::string& needle) {
    return std::boyer_moore_horspool_searcher(needle.begin(), needle.end());
  };
  switch (state_) {
    case State::kPreamble:
    case State::kData: {
      // pending_ starts as CRLF, so a first boundary at the very start of the body still matches
      // the delimiter of CRLF, two dashes and the boundary.
      auto found = std::search(pending_.begin(), pending_.end(), searcher(delimiter_));
      size_t at = static_cast<size_t>(found - pending_.begin());
      // Without a match, the last delimiter_.size() - 1 bytes are held back, since they may begin
      // a delimiter split across chunks. Example: boundary abc gives a 7-byte delimiter, so 6
      // bytes wait for the next chunk.
      size_t usable = found != pending_.end()
                          ? at
                          : pending_.size() - std::min(pending_.size(), delimiter_.size() - 1);
      // Preamble bytes before the first boundary are dropped unread.
      if (state_ == State::kData && usable > 0) {
        if (auto emitted = emit({pending_.data(), usable}); !emitted) return emitted;
      }
      if (found != pending_.end()) {
        // Consumes the delimiter, including the CRLF that ends the previous part's data.
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterBoundary;
        progressed = true;
      } else if (usable > 0) {
        // Without a match, progressed stays false, so Write returns and waits for more bytes.
        pending_.erase(0, usable);
      }
      return {};
    }
    case State::kAfterBoundary: {
      // Two bytes are needed to tell the closing two dashes apart from padding and CRLF.
      if (pending_.size() < 2) return {};
      if (pending_.starts_with("--")) {
        state_ = State::kDone;
        pending_.clear();
        return {};
      }
      size_t i = 0;
      while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
      // More than 64 padding characters is malformed, which bounds how much is buffered while
      // waiting for the line break.
      if (i > kMaxPadding) return std::unexpected(malformed());
      if (pending_.size() < i + 2) return {};
      if (pending_.compare(i, 2, "\r\n") != 0) return std::unexpected(malformed());
      pending_.erase(0, i + 2);
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      // A CRLF right after the boundary line means a part with no headers: end is 0 and only those
      // two bytes are erased. Otherwise the block ends at the blank line and four more bytes go.
      size_t end = pending_.starts_with("\r\n") ? 0 : pending_.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Bounds the buffer while a header block is still incomplete.
        if (pending_.size() > options_.partHeaderLimit) return Fail("multipart part header too large");
        return {};
      }
      if (end > options_.partHeaderLimit) return Fail("multipart part header too large");
      if (auto started = startPart(std::string_view(pending_).substr(0, end)); !started) return started;
      pending_.erase(0, end == 0 ? 2 : end + 4);
      state_ = State::kData;
      progressed = true;
      return {};
    }
    case State::kDone:
      pending_.clear();
      return {};
  }
  return {};
}

Result<> MultipartReader::startPart(std::string_view block) {
  // parts_ counts every part, fields and files alike.
  if (++parts_ > options_.partLimit) return Fail("too many multipart parts");
  std::optional<HeaderValue> disposition;
  std::string contentType;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The last line needs no CRLF, since step cut off the blank line.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(malformed());
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Disposition")) {
      disposition = parseHeaderValue(value);
      if (!disposition) return std::unexpected(malformed());
    } else if (equalsNoCase(name, "Content-Type")) {
      // Kept as sent; it is used only to describe a file part.
      contentType = std::string(value);
    }
  }
  if (!disposition || disposition->value != "form-data") return std::unexpected(malformed());
  auto name = disposition->Param("name");
  if (!name) return std::unexpected(malformed());
  auto fileName = disposition->Param("filename");
  // A filename parameter, even an empty one, makes the part a file, and its data then goes to a
  // new temporary file.
  currentIsFile_ = fileName.has_value();
  if (!currentIsFile_) {
    // The field starts empty; emit appends its data to this last entry.
    fields_.emplace_back(std::move(*name), std::string());
    return {};
  }
  auto file = TempFile::Create(options_.tempDir);
  if (!file) return Wrap("failed to store upload", file.error());
  files_.push_back(FilePart{std::move(*name), std::move(*fileName), std::move(contentType), std::move(*file)});
  return {};
}

Result<> MultipartReader::emit(std::string_view data) {
  if (currentIsFile_) {
    if (auto written = files_.back().file->Write(data); !written) return Wrap("failed to store upload", written.error());
    return {};
  }
  // fieldBytes_ grows with every field's data and is not reset per part, so the limit bounds all
  // text fields together.
  fieldBytes_ += data.size();
  if (fieldBytes_ > options_.fieldBytesLimit) return Fail("multipart form field too large");
  fields_.back().second.append(data);
  return {};
}

Result<> MultipartReader::withinBounds() {
  // Free space is looked at again after each mebibyte stored.
  constexpr uint64_t kSpaceCheckStep = 1 << 20;
  if (bodyBytes_ > options_.bodyBytesLimit) return std::unexpected(tooLarge());
  // Example: with checkedSpaceAt_ at 0, nothing is checked until bodyBytes_ passes 1 MiB. At 1.5
  // MiB the check runs for one more MiB and checkedSpaceAt_ becomes 1.5 MiB.
  if (bodyBytes_ - checkedSpaceAt_ < kSpaceCheckStep) return {};
  checkedSpaceAt_ = bodyBytes_;
  return checkFreeSpace(options_, kSpaceCheckStep);
}

MultipartReader::FilePart* MultipartReader::File(std::string_view name) {
  // Only the first part with that name is found.
  for (auto& part : files_)
    if (part.name == name) return &part;
  return nullptr;
}

std::optional<std::string> MultipartReader::Field(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace qm::http
