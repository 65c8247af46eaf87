#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

// The archive of the core's working directory: one gzip stream (default
// level) over a POSIX ustar stream, pax headers only for entries that do not
// fit ustar. Both directions stream entry by entry through libarchive, so
// memory stays flat whatever the size. Safe from any thread; blocking.
namespace qm::files {

// "quillmarsh-backup-YYYYMMDD-HHMMSS.tar.gz" in the server's local time.
std::string backupFileName(std::time_t now);
// The same for another kind of archive: "<stem>-YYYYMMDD-HHMMSS.tar.gz".
std::string stampedArchiveName(std::string_view stem, std::time_t now);

// The folder in the working directory where a restore stages its files
// (new/), keeps the ones it replaces (old/) and marks the swap (swapping).
inline constexpr char kRestoreStagingName[] = ".quillmarsh-restore";

// What a backup holds and a restore writes.
struct ArchiveOptions {
  // The server's own files, relative to the working directory: a backup
  // leaves them out and a restore never writes them. Temporary files and
  // the staging folder are left out in any case.
  std::set<std::string> ownFiles;
  // Bytes a restore writes in all; a backup whose files pass it fails, and
  // a single file past it is left out.
  uint64_t totalLimit = 512ull << 20;
  // Bytes a restore writes for each byte of the archive, past the first 16 MiB.
  uint64_t ratioLimit = 100;
  // Entries of any kind in an archive.
  size_t entryLimit = 10'000;
  // Free space a restore leaves on the working directory's file system.
  uint64_t spaceReserve = 4ull << 20;
  // Asked to stop: the operation ends within a block with
  // ErrorCode::kClosed (a restore as RestoreFailure::kCancelled).
  std::stop_token stop;
};

// Writes the archive of every regular file below workingDir, at any depth,
// to out: a depth-first walk visiting each folder's names in byte order,
// entry names relative to workingDir. Symbolic links, devices, pipes and
// sockets are left out; so are out itself when it lies below workingDir,
// the files options leave out, names a restore would refuse and files past
// the total limit (each with a log line).
[[nodiscard]] Result<> WriteBackup(const std::string& workingDir, int out, const ArchiveOptions& options = {});

enum class RestoreFailure {
  kInvalidGzip,  // not a gzip stream, or an empty file
  kReadTar,      // the tar stream is damaged or not tar
  kCreateDir,
  kCreateFile,
  kExtract,      // an entry's data broke off or could not be written
  kRefused,      // past a limit, a sparse entry, or a name that cannot be a file's
  kNoSpace,      // the files would fill the disk
  kBusy,         // another restore is running
  kCancelled,    // the server is shutting down
  kCheck,        // the staged files failed the caller's check
};

struct RestoreError {
  RestoreFailure kind;
  Error error;
};

struct RestoreCount {
  size_t written = 0;
  size_t skipped = 0;
};

// Checks the staged files before they go in, given the staging folder that
// mirrors the working directory.
using StagedCheck = std::function<Result<>(const std::string& stagedRoot)>;

// Restores the regular files of the archive read from `in` under workingDir,
// all or nothing: every entry is extracted into the staging folder first and
// the archive checked whole, then `check` runs, then the files are renamed
// into place, each replaced file kept until the last is in (and put back
// should one fail). An existing file keeps its mode and owner, a new one gets
// 0666 less the umask. Entries of other types, hard links, names that lead
// out of workingDir and the server's own files are skipped. One restore at
// a time in the process: another one fails with kBusy.
[[nodiscard]] std::expected<RestoreCount, RestoreError> RestoreBackup(int in, const std::string& workingDir,
                                                                     const ArchiveOptions& options = {},
                                                                     const StagedCheck& check = nullptr);

// What a restore cut short left: a staging folder whose swap had begun is
// finished (every staged file goes in), any other is removed. Returns
// whether there was anything to do.
[[nodiscard]] Result<bool> RecoverRestore(const std::string& workingDir);

}  // namespace qm::files
