#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fs.h"

namespace qm::files {

// The process's file creation mask, read without changing it.
mode_t processUmask();

// A file written under a temporary name beside its final path (mode 0600
// while written) and renamed into place by Commit, so readers of the path see
// the old file or the whole new one, never a part. Removes the temporary file
// unless committed. One thread at a time.
class AtomicFile {
 public:
  enum class Replace { kAllowed, kRefused };

  // Errors read "create PATH: reason".
  [[nodiscard]] static Result<AtomicFile> Create(const std::string& path);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Where the file is while it is written; empty once committed.
  const std::string& tempPath() const { return tempPath_; }
  [[nodiscard]] Result<> Write(std::string_view data);
  [[nodiscard]] Result<> WriteAt(std::string_view data, off_t offset);

  // Gives the file newFileMode less the umask, or the mode and owner of the
  // file it replaces, and renames it to the path. With kRefused an existing
  // name stays untouched and the result is false. `sync` flushes the data first.
  [[nodiscard]] Result<bool> Commit(mode_t newFileMode, Replace replace, bool sync);

 private:
  AtomicFile(std::string path, std::string tempPath, UniqueFd fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {}

  std::string path_;
  std::string tempPath_;  // empty once committed or moved from
  UniqueFd fd_;
};

// A temporary file in $TMPDIR (or /tmp), created exclusively with mode 0600
// under a name unique to it, and removed when the object goes away.
class TempFile {
 public:
  // Errors read "create DIR/PREFIX-XXXXXX: reason".
  [[nodiscard]] static Result<TempFile> Create(std::string_view prefix);
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Gives up the descriptor (the file is still removed on destruction).
  UniqueFd TakeFd() { return std::move(fd_); }

 private:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace qm::files
