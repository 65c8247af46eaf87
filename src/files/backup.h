#pragma once

#include <ctime>
#include <expected>
#include <string>

#include "common/error.h"

// The archive of the core's working directory: one gzip stream (default
// level) over a POSIX ustar stream, pax headers only for entries that do not
// fit ustar. Both directions stream entry by entry through libarchive, so
// memory stays flat whatever the size. Safe from any thread; blocking.
namespace qm::files {

// "quillmarsh-backup-YYYYMMDD-HHMMSS.tar.gz" in the server's local time.
std::string backupFileName(std::time_t now);

// Writes the archive of every regular file below workingDir, at any depth,
// to out: a depth-first walk visiting each folder's names in byte order,
// entry names relative to workingDir. Symbolic links, devices, pipes and
// sockets are left out; so is out itself when it lies below workingDir.
[[nodiscard]] Result<> WriteBackup(const std::string& workingDir, int out);

enum class RestoreFailure {
  kInvalidGzip,  // not a gzip stream, or an empty file
  kReadTar,      // the tar stream is damaged or not tar
  kCreateDir,
  kCreateFile,
  kExtract,      // an entry's data broke off or could not be written
};

struct RestoreError {
  RestoreFailure kind;
  Error error;
};

struct RestoreCount {
  size_t written = 0;
  size_t skipped = 0;
};

// Extracts the regular files of the archive read from `in` under workingDir,
// each through a temporary file and a rename; an existing file keeps its mode
// and owner, a new one gets 0666 less the umask. Entries of other types, hard
// links and names that lead out of workingDir are skipped. On failure the
// files written before it stay.
[[nodiscard]] std::expected<RestoreCount, RestoreError> RestoreBackup(int in, const std::string& workingDir);

}  // namespace qm::files
