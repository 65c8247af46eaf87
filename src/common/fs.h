#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

// Reads a whole file. Errors read "open PATH: reason" or "read PATH: reason".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// What WriteFileAtomic does with the permission bits of a file that exists.
enum class ExistingMode {
  kKeep,     // the file keeps its bits
  kReplace,  // the file gets newFileMode
};

// Replaces the file's content through a temporary file in the same folder,
// synced and renamed over the old one, so an interrupted write never leaves a
// truncated file. The temporary file is 0600 until it is complete, so a
// leftover never shows its content to others. A new file gets newFileMode;
// an existing one keeps its bits unless told otherwise. A symbolic link is
// followed and its target replaced.
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode,
                                       ExistingMode existing = ExistingMode::kKeep);

// True when the name is one WriteFileAtomic gives its temporary files:
// ".NAME.tmp-" and six letters or digits.
bool IsTemporaryName(std::string_view name);

// Bytes an unprivileged writer may still store on the file system that
// holds path; nullopt when it cannot be told.
std::optional<uint64_t> AvailableBytes(const std::string& path);

// Writes all of data at the descriptor's position; errors read "write PATH: reason".
[[nodiscard]] Result<> WriteAll(int fd, std::string_view data, const std::string& path);
// Removes the regular files with temporary names in dir that an interrupted
// write left behind; returns how many. Call only when no write can be in
// progress there (at start). A folder that cannot be read counts as empty.
size_t RemoveTemporaryLeftovers(const std::string& dir);

// Removes a file. Errors read "remove PATH: reason" and carry errno.
[[nodiscard]] Result<> RemoveFile(const std::string& path);

// Creates the folder and any missing parents, each new one with the given
// permission bits (less the umask). Folders that exist are left as they are.
// Errors read "mkdir PATH: reason".
[[nodiscard]] Result<> MakeDirs(const std::string& dir, mode_t mode);

// Where temporary files go: $TMPDIR when it names a folder, otherwise /tmp.
std::string TempDirectory();

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace qm
