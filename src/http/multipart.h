#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "http/body.h"

namespace qm::http {

// The start of an upload's temporary name; the uploading process's PID
// follows, so leftovers of a process that is gone can be told apart.
inline constexpr std::string_view kUploadTempPrefix = ".quillmarsh-upload-";

// A temporary file of mode 0600, removed when the object goes unless it was
// moved into place with CommitTo. Thread-compatible.
class TempFile {
 public:
  // Creates "<dir>/.quillmarsh-upload-PID-XXXXXX".
  [[nodiscard]] static Result<std::unique_ptr<TempFile>> Create(const std::filesystem::path& dir);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] Result<> Write(std::span<const char> data);
  // Flushes the file to the disk and renames it to `target` (copying first
  // when the target lies on another file system), so `target` is either the
  // old file or the whole new one. The temporary file is gone afterwards,
  // whatever the outcome. With `replace` false an existing target stays and
  // the commit fails with ErrorCode::kConflict: of uploads racing for one new
  // name, exactly one wins.
  [[nodiscard]] Result<> CommitTo(const std::filesystem::path& target, bool replace = true);

  const std::filesystem::path& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  UniqueFd fd_;
  uint64_t size_ = 0;
};

struct MultipartOptions {
  // Where file parts are written; an upload is best put on the file system
  // of its destination so that CommitTo is a rename.
  std::filesystem::path tempDir = TempDirectory();
  // Bytes of all text fields together, kept in memory.
  size_t fieldBytesLimit = 64 * 1024;
  // Parts of any kind, and the size of one part's header block.
  size_t partLimit = 32;
  size_t partHeaderLimit = 8 * 1024;
  // Bytes of the whole body; a larger one fails with ErrorCode::kTooLarge,
  // before anything is stored when the request announces its length.
  uint64_t bodyBytesLimit = UINT64_MAX;
  // Free space that file parts leave on tempDir's file system; a body that
  // would use it fails with ErrorCode::kTooLarge, "not enough free space".
  uint64_t freeSpaceReserve = 0;
};

// A streaming multipart/form-data reader (RFC 7578) used as a body sink:
// parts with a file name go straight to a temporary file, other parts are
// kept in memory within `fieldBytesLimit`. Nothing is held whole but the
// small fields. Not thread-safe; the server feeds it from one task.
class MultipartReader : public BodySink {
 public:
  struct FilePart {
    std::string name;         // the form field's name
    std::string fileName;     // as the client sent it: check before use
    std::string contentType;  // empty when the part named none
    std::unique_ptr<TempFile> file;
  };

  // The reader for a request of this Content-Type; fails unless it is
  // multipart/form-data with a boundary.
  [[nodiscard]] static Result<std::unique_ptr<MultipartReader>> Create(std::string_view contentType,
                                                                       MultipartOptions options = {});
  // A route option: streams the request's body through a MultipartReader.
  static BodySinkFactory Factory(MultipartOptions options = {});

  Result<> Write(std::span<const char> chunk) override;
  Result<> Finish() override;

  // The first file part of that field name, null when there is none. The
  // caller may take its `file` (for CommitTo).
  FilePart* File(std::string_view name);
  // The first text field of that name.
  std::optional<std::string> Field(std::string_view name) const;
  const std::vector<FilePart>& files() const { return files_; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kData, kDone };
  MultipartReader(std::string boundary, MultipartOptions options);
  Result<> step(bool& progressed);
  Result<> startPart(std::string_view headerBlock);
  Result<> emit(std::string_view data);
  // Fails once the body passed its limit or would eat the free-space reserve.
  Result<> withinBounds();

  MultipartOptions options_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string pending_;    // received, not yet consumed
  State state_ = State::kPreamble;
  std::optional<Error> failed_;
  size_t parts_ = 0;
  size_t fieldBytes_ = 0;
  uint64_t bodyBytes_ = 0;
  uint64_t checkedSpaceAt_ = 0;  // bodyBytes_ when free space was last looked at
  bool currentIsFile_ = false;
  std::vector<FilePart> files_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace qm::http
