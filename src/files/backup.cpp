#include "files/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/log.h"
#include "files/archive_handle.h"
#include "files/archive_time.h"
#include "files/atomic_file.h"
#include "files/core_files.h"
#include "files/gzip_pipe.h"

namespace qm::files {
namespace {

constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr size_t kReadBlockSize = 256 * 1024;
constexpr mode_t kRestoredFolderMode = 0755;
constexpr mode_t kRestoredFileMode = 0666;
constexpr long kHalfSecondNs = 500'000'000;
// The start of an upload's temporary name (the HTTP layer's, which this one
// does not see).
constexpr std::string_view kUploadPrefix = ".quillmarsh-upload-";

// The folder part of a relative path; empty for a name at the top.
std::string parentOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Files being written somewhere by the server: never archived, never restored.
bool isTemporaryFile(std::string_view name) { return IsTemporaryName(name) || name.starts_with(kUploadPrefix); }

// Names of the system's user database, looked up once per ID.
class OwnerNames {
 public:
  const std::string& User(uid_t uid) {
    auto [it, added] = users_.try_emplace(uid);
    if (added) {
      std::array<char, 4096> buf;
      passwd pw{};
      passwd* found = nullptr;
      if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) it->second = found->pw_name;
    }
    return it->second;
  }
  const std::string& Group(gid_t gid) {
    auto [it, added] = groups_.try_emplace(gid);
    if (added) {
      std::array<char, 4096> buf;
      group gr{};
      group* found = nullptr;
      if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) it->second = found->gr_name;
    }
    return it->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// Writes one archive entry per regular file met by a depth-first walk.
class BackupWriter {
 public:
  BackupWriter(archive* out, std::string root, dev_t skipDev, ino_t skipIno, const ArchiveOptions& options)
      : out_(out), root_(std::move(root)), skipDev_(skipDev), skipIno_(skipIno), options_(options),
        entry_(archive_entry_new()), buffer_(kCopyBufferSize) {}

  Result<> Walk() {
    struct stat st{};
    if (::lstat(root_.c_str(), &st) != 0) return std::unexpected(ErrnoError("lstat " + root_, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("open " + root_, ENOTDIR));
    return walkFolder("");
  }

 private:
  Result<> walkFolder(const std::string& relative) {
    const std::string path = relative.empty() ? root_ : root_ + "/" + relative;
    auto entries = readFolder(path);
    if (!entries) return std::unexpected(entries.error());
    for (const FolderEntry& entry : *entries) {
      const std::string& name = entry.name;
      const std::string childRelative = relative.empty() ? name : relative + "/" + name;
      const std::string child = root_ + "/" + childRelative;
      if (leftOut(childRelative, name)) continue;
      struct stat st{};
      if (::lstat(child.c_str(), &st) != 0) {
        // Removed since the folder was listed: nothing left to save.
        if (errno == ENOENT) continue;
        return std::unexpected(ErrnoError("lstat " + child, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        if (auto walked = walkFolder(childRelative); !walked) return walked;
      } else if (S_ISREG(st.st_mode) && !(st.st_dev == skipDev_ && st.st_ino == skipIno_)) {
        if (auto added = addFile(child, childRelative); !added) return added;
      }
    }
    return {};
  }

  // The server's own files, temporary files, and what a restore would refuse.
  bool leftOut(const std::string& relative, const std::string& name) const {
    if (relative == kRestoreStagingName || options_.ownFiles.contains(relative) || isTemporaryFile(name)) return true;
    if (isValidName(name)) return false;
    logger::Warn("Backup leaves out a file whose name cannot be restored, in the folder \"{}\"", parentOf(relative));
    return true;
  }

  Result<> addFile(const std::string& path, const std::string& name) {
    // O_NONBLOCK: a file swapped for a pipe since the walk saw it must not hang us.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ENOENT) return {};
      return std::unexpected(ErrnoError("open " + path, errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return {};
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > options_.totalLimit) {
      logger::Warn("Backup leaves out {}: {} bytes, more than a restore takes", name, size);
      return {};
    }
    total_ += size;
    if (total_ > options_.totalLimit)
      return Fail(fmt::format("the files pass the {} MiB a restore takes", options_.totalLimit >> 20));
    if (auto header = writeHeader(name, st); !header) return header;
    return copyData(fd.get(), path, st.st_size);
  }

  Result<> writeHeader(const std::string& name, const struct stat& st) {
    archive_entry* e = entry_.get();
    archive_entry_clear(e);
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, st.st_mode & 07777);
    archive_entry_set_uid(e, st.st_uid);
    archive_entry_set_gid(e, st.st_gid);
    if (const std::string& user = owners_.User(st.st_uid); !user.empty()) archive_entry_copy_uname(e, user.c_str());
    if (const std::string& group = owners_.Group(st.st_gid); !group.empty())
      archive_entry_copy_gname(e, group.c_str());
    archive_entry_set_size(e, st.st_size);
    SetEntryMtime(e, static_cast<int64_t>(st.st_mtim.tv_sec) + (st.st_mtim.tv_nsec >= kHalfSecondNs ? 1 : 0));
    if (archive_write_header(out_, e) < ARCHIVE_WARN) return std::unexpected(ArchiveError("write " + name, out_));
    return {};
  }

  Result<> copyData(int fd, const std::string& path, off_t size) {
    off_t left = size;
    while (left > 0) {
      if (options_.stop.stop_requested()) return Fail(ErrorCode::kClosed, "server is shutting down");
      const size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buffer_.size())));
      ssize_t n = ::read(fd, buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ErrnoError("read " + path, errno));
      // The header already promised `size` bytes.
      if (n == 0) return Fail("read " + path + ": file shrank while being saved");
      if (archive_write_data(out_, buffer_.data(), static_cast<size_t>(n)) < 0)
        return std::unexpected(ArchiveError("write " + path, out_));
      left -= n;
    }
    return {};
  }

  archive* out_;
  const std::string root_;
  const dev_t skipDev_;
  const ino_t skipIno_;
  const ArchiveOptions& options_;
  uint64_t total_ = 0;
  ArchiveEntry entry_;
  OwnerNames owners_;
  std::vector<char> buffer_;
};

la_ssize_t writeToPipe(archive* a, void* pipe, const void* data, size_t size) {
  if (auto written = static_cast<GzipPipe*>(pipe)->Write(data, size); !written) {
    archive_set_error(a, EIO, "%s", written.error().Text().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

// The tar stream, handed to the gzip pipe as it is built.
ArchiveWriter openWriter(GzipPipe& pipe) {
  ArchiveWriter a(archive_write_new());
  if (!a) return a;
  // "Restricted" pax: ustar headers, with a pax header only for an entry
  // whose name or another field does not fit.
  // A name that is not valid in the locale goes into its pax header as the
  // bytes the file system holds (hdrcharset=BINARY, for that entry alone).
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      // The pipe gathers its own blocks; the stream ends right after the end marker.
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &pipe, nullptr, writeToPipe, nullptr, nullptr) != ARCHIVE_OK)
    return ArchiveWriter(nullptr);
  return a;
}

// Whether the file starts with a whole gzip member header (RFC 1952, 2.3).
bool hasGzipHeader(int fd) {
  constexpr size_t kFixedHeader = 10;
  constexpr unsigned char kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
  constexpr unsigned char kReservedFlags = 0xE0;
  std::array<unsigned char, 64 * 1024> buf;
  ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  if (n < static_cast<ssize_t>(kFixedHeader)) return false;
  const size_t have = static_cast<size_t>(n);
  const bool wholeFile = have < buf.size();
  if (buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 8 || (buf[3] & kReservedFlags) != 0) return false;
  const unsigned char flags = buf[3];
  size_t pos = kFixedHeader;
  // Past our buffer in a longer file: the decompressor judges the rest.
  auto fits = [&](size_t end) { return end <= have || !wholeFile; };
  if (flags & kFlagExtra) {
    if (!fits(pos + 2)) return false;
    if (pos + 2 > have) return true;
    pos += 2 + (buf[pos] | (buf[pos + 1] << 8));
  }
  for (unsigned char flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    while (pos < have && buf[pos] != 0) ++pos;
    if (pos >= have) return !wholeFile;
    ++pos;
  }
  if (flags & kFlagHeaderCrc) pos += 2;
  return fits(pos);
}

ArchiveReader openReader() {
  ArchiveReader a(archive_read_new());
  if (!a) return a;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // A gzip stream of nothing is an archive without entries.
  archive_read_support_format_empty(a.get());
  return a;
}

std::unexpected<RestoreError> restoreFailure(RestoreFailure kind, Error error) {
  return std::unexpected(RestoreError{kind, std::move(error)});
}

std::unexpected<RestoreError> refused(std::string text) {
  return restoreFailure(RestoreFailure::kRefused, Error{std::move(text), {}, ErrorCode::kInvalidInput});
}

constexpr char kNewFolder[] = "new";
constexpr char kOldFolder[] = "old";
constexpr char kSwapMarker[] = "swapping";

// The entry's path relative to root (absolute and clean), or nullopt when
// the entry is skipped: not a regular file, a hard link, or a name that
// leads out of root.
std::optional<std::string> relativeTarget(archive_entry* entry, const std::string& root) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return std::nullopt;
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) return std::nullopt;
  const std::string target = joinPath({root, name});
  // The working directory itself is no file to write.
  if (target == root || !isPathSafe(target, root)) return std::nullopt;
  return target.substr(root == "/" ? 1 : root.size() + 1);
}

bool isServersOwn(const std::string& relative, const ArchiveOptions& options) {
  return options.ownFiles.contains(relative) || relative == kRestoreStagingName ||
         relative.starts_with(std::string(kRestoreStagingName) + "/") || isTemporaryFile(baseName(relative));
}

// What a restore may still write: the total limit, and the ratio to the
// archive's own size. A small archive may expand further than the ratio up
// to a floor: a file of one repeated byte is no bomb at a few MiB.
constexpr uint64_t kRatioFloor = 16ull << 20;
class WriteBudget {
 public:
  WriteBudget(const ArchiveOptions& options, uint64_t archiveBytes)
      : total_(options.totalLimit),
        ratio_(options.ratioLimit),
        expanded_(std::max(kRatioFloor, archiveBytes > UINT64_MAX / std::max<uint64_t>(options.ratioLimit, 1)
                                            ? UINT64_MAX
                                            : archiveBytes * options.ratioLimit)) {}

  std::expected<void, RestoreError> Take(uint64_t bytes) {
    used_ += bytes;
    return within(used_);
  }
  // Whether `bytes` more would still fit, to refuse an entry by its header.
  std::expected<void, RestoreError> Fits(uint64_t bytes) const { return within(used_ + bytes); }

 private:
  uint64_t total_;
  uint64_t ratio_;
  uint64_t expanded_;
  uint64_t used_ = 0;

  std::expected<void, RestoreError> within(uint64_t used) const {
    if (used > total_) return refused(fmt::format("the archive writes more than {} MiB", total_ >> 20));
    if (used > expanded_) return refused(fmt::format("the archive expands more than {} times", ratio_));
    return {};
  }
};

std::expected<void, RestoreError> checkSpace(const std::string& folder, uint64_t bytes, uint64_t reserve) {
  const std::optional<uint64_t> available = AvailableBytes(folder);
  if (!available) return {};  // the writes will tell
  if (*available < reserve || *available - reserve < bytes)
    return restoreFailure(RestoreFailure::kNoSpace, Error{"not enough free space", {}, ErrorCode::kTooLarge});
  return {};
}

// The mode and owner the staged file takes: those of the file it replaces,
// else 0666 less the umask.
void takeModeOf(int fd, const std::string& target) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, st.st_mode & 07777);
    // Only root may give a file away; anyone else keeps the file as theirs.
    if (::fchown(fd, st.st_uid, st.st_gid) == 0) ::fchmod(fd, st.st_mode & 07777);
    return;
  }
  ::fchmod(fd, kRestoredFileMode & ~processUmask());
}

// Writes the entry's data to the staged path, block by block, within the budget.
std::expected<void, RestoreError> extractEntry(archive* a, archive_entry* entry, const std::string& staged,
                                               const std::string& target, WriteBudget& budget,
                                               const ArchiveOptions& options) {
  if (archive_entry_sparse_count(entry) > 0) return refused("sparse entries are not restored");
  const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (declared < 0) return refused("an entry has a negative size");
  if (auto fits = budget.Fits(static_cast<uint64_t>(declared)); !fits) return fits;
  const std::string folder = parentOf(staged);
  if (auto made = MakeDirs(folder, kRestoredFolderMode); !made)
    return restoreFailure(RestoreFailure::kCreateDir, made.error());
  if (auto space = checkSpace(folder, static_cast<uint64_t>(declared), options.spaceReserve); !space) return space;
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return restoreFailure(RestoreFailure::kCreateFile, ErrnoError("create " + staged, errno));
  la_int64_t end = 0;
  for (;;) {
    if (options.stop.stop_requested())
      return restoreFailure(RestoreFailure::kCancelled, Error{"server is shutting down", {}, ErrorCode::kClosed});
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return restoreFailure(RestoreFailure::kExtract, ArchiveError("extract " + target, a));
    // A hole is how sparse data shows: never restored.
    if (offset != end) return refused("sparse entries are not restored");
    if (auto taken = budget.Take(size); !taken) return taken;
    if (auto written = WriteAll(fd.get(), std::string_view(static_cast<const char*>(block), size), staged);
        !written) {
      const RestoreFailure kind = written.error().Errno() == ENOSPC ? RestoreFailure::kNoSpace : RestoreFailure::kExtract;
      return restoreFailure(kind, written.error());
    }
    end += static_cast<la_int64_t>(size);
  }
  if (end != declared) return restoreFailure(RestoreFailure::kExtract, Error{"extract " + target + ": data broke off", {}});
  takeModeOf(fd.get(), target);
  if (::fdatasync(fd.get()) != 0) return restoreFailure(RestoreFailure::kExtract, ErrnoError("sync " + staged, errno));
  return {};
}

// Opens the folder `relative` below the open folder `root`, one element at a
// time, creating missing ones and never following a link.
Result<UniqueFd> openFolderBelow(int root, const std::string& relative) {
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::unexpected(ErrnoError("open folder", errno));
  for (size_t pos = 0; pos < relative.size();) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string::npos) slash = relative.size();
    const std::string element = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (::mkdirat(dir.get(), element.c_str(), kRestoredFolderMode) != 0 && errno != EEXIST)
      return std::unexpected(ErrnoError("mkdir " + relative, errno));
    UniqueFd next(::openat(dir.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(ErrnoError("open " + relative, errno));
    dir = std::move(next);
  }
  return dir;
}

// One staged file gone into place: whether it replaced a file, now in old/.
struct Moved {
  std::string relative;
  bool replaced;
};

// Renames the staged file into the working directory, the file it replaces
// into old/ first.
std::expected<Moved, RestoreError> moveIn(int rootFd, const std::string& staging, const std::string& relative) {
  const std::string parent = parentOf(relative);
  const std::string name = baseName(relative);
  auto targetDir = openFolderBelow(rootFd, parent);
  if (!targetDir) return restoreFailure(RestoreFailure::kCreateDir, targetDir.error());
  bool replaced = false;
  struct stat st{};
  if (::fstatat(targetDir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode))
      return restoreFailure(RestoreFailure::kCreateFile, ErrnoError("replace " + relative, EISDIR));
    UniqueFd stagingFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto oldDir = stagingFd.valid() ? openFolderBelow(stagingFd.get(), joinPath({kOldFolder, parent}))
                                    : Result<UniqueFd>(std::unexpected(ErrnoError("open " + staging, errno)));
    if (!oldDir) return restoreFailure(RestoreFailure::kCreateDir, oldDir.error());
    if (::renameat(targetDir->get(), name.c_str(), oldDir->get(), name.c_str()) != 0)
      return restoreFailure(RestoreFailure::kCreateFile, ErrnoError("move aside " + relative, errno));
    replaced = true;
  }
  const std::string staged = staging + "/" + kNewFolder + "/" + relative;
  if (::renameat(AT_FDCWD, staged.c_str(), targetDir->get(), name.c_str()) != 0) {
    Error error = ErrnoError("rename " + relative, errno);
    if (replaced) ::renameat(AT_FDCWD, (staging + "/" + kOldFolder + "/" + relative).c_str(), targetDir->get(), name.c_str());
    return restoreFailure(RestoreFailure::kCreateFile, std::move(error));
  }
  return Moved{relative, replaced};
}

// Undoes moveIn, the last first: each replaced file comes back, each new one goes.
void putBack(int rootFd, const std::string& staging, const std::vector<Moved>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    auto dir = openFolderBelow(rootFd, parentOf(it->relative));
    if (!dir) continue;
    const std::string name = baseName(it->relative);
    const std::string old = staging + "/" + kOldFolder + "/" + it->relative;
    if (it->replaced ? ::renameat(AT_FDCWD, old.c_str(), dir->get(), name.c_str()) != 0
                     : ::unlinkat(dir->get(), name.c_str(), 0) != 0)
      logger::Warn("Restore could not put back {}: {}", it->relative, std::strerror(errno));
  }
}

// The regular files below folder, relative to it, in walk order.
void listFiles(const std::string& folder, const std::string& relative, std::vector<std::string>& out) {
  auto entries = readFolder(relative.empty() ? folder : folder + "/" + relative);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    const std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.directory) {
      listFiles(folder, child, out);
    } else {
      out.push_back(child);
    }
  }
}

Result<> markSwap(const std::string& staging) {
  const std::string marker = staging + "/" + kSwapMarker;
  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(ErrnoError("create " + marker, errno));
  UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

void removeStaging(const std::string& staging) {
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (ec) logger::Warn("Failed to remove {}: {}", staging, ec.message());
}

// Removes the staging folder however the restore ends.
struct StagingCleanup {
  std::string staging;
  ~StagingCleanup() { removeStaging(staging); }
};

std::string absoluteClean(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return cleanPath(ec ? path : absolute.string());
}

std::mutex restoreMutex;
}  // namespace

std::string stampedArchiveName(std::string_view stem, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(stem) + "-" + stamp + ".tar.gz";
}

std::string backupFileName(std::time_t now) { return stampedArchiveName("quillmarsh-backup", now); }

Result<> WriteBackup(const std::string& workingDir, int out, const ArchiveOptions& options) {
  struct stat self{};
  if (::fstat(out, &self) != 0) return std::unexpected(ErrnoError("stat archive", errno));
  GzipPipe pipe;
  if (auto opened = pipe.Open(out); !opened) return opened;
  ArchiveWriter a = openWriter(pipe);
  if (!a) return Fail("failed to start the archive");
  BackupWriter writer(a.get(), cleanPath(workingDir), self.st_dev, self.st_ino, options);
  if (auto walked = writer.Walk(); !walked) return walked;
  // The end marker, then the gzip trailer.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(ArchiveError("close archive", a.get()));
  return pipe.Finish();
}

std::expected<RestoreCount, RestoreError> RestoreBackup(int in, const std::string& workingDir,
                                                       const ArchiveOptions& options, const StagedCheck& check) {
  std::unique_lock lock(restoreMutex, std::try_to_lock);
  if (!lock.owns_lock())
    return restoreFailure(RestoreFailure::kBusy, Error{"another restore is running", {}, ErrorCode::kConflict});
  if (!hasGzipHeader(in)) return restoreFailure(RestoreFailure::kInvalidGzip, Error{"not a gzip stream", {}});
  struct stat archiveStat{};
  if (::fstat(in, &archiveStat) != 0 || ::lseek(in, 0, SEEK_SET) != 0)
    return restoreFailure(RestoreFailure::kReadTar, ErrnoError("seek", errno));
  ArchiveReader a = openReader();
  if (!a || archive_read_open_fd(a.get(), in, kReadBlockSize) != ARCHIVE_OK)
    return restoreFailure(RestoreFailure::kReadTar, ArchiveError("open archive", a.get()));
  const std::string root = absoluteClean(workingDir);
  const std::string staging = root + "/" + kRestoreStagingName;
  // What an earlier restore left goes first: finished, or removed.
  if (auto recovered = RecoverRestore(root); !recovered)
    return restoreFailure(RestoreFailure::kCreateDir, recovered.error());
  if (auto made = MakeDirs(staging + "/" + kNewFolder, kRestoredFolderMode); !made)
    return restoreFailure(RestoreFailure::kCreateDir, made.error());
  StagingCleanup cleanup{staging};

  WriteBudget budget(options, static_cast<uint64_t>(archiveStat.st_size));
  RestoreCount count;
  std::vector<std::string> staged;
  std::set<std::string> seen;
  for (size_t entries = 0;;) {
    if (options.stop.stop_requested())
      return restoreFailure(RestoreFailure::kCancelled, Error{"server is shutting down", {}, ErrorCode::kClosed});
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return restoreFailure(RestoreFailure::kReadTar, ArchiveError("read archive", a.get()));
    if (++entries > options.entryLimit) return refused(fmt::format("the archive has more than {} entries", options.entryLimit));
    std::optional<std::string> relative = relativeTarget(entry, root);
    if (!relative) {
      ++count.skipped;
      continue;  // the next header read passes over the data
    }
    if (!hasValidNames(*relative)) return refused("the archive holds a name that cannot be a file's");
    if (isServersOwn(*relative, options)) {
      logger::Info("Restore leaves out {}: the server's own file", *relative);
      ++count.skipped;
      continue;
    }
    const std::string stagedPath = staging + "/" + kNewFolder + "/" + *relative;
    if (auto extracted = extractEntry(a.get(), entry, stagedPath, root + "/" + *relative, budget, options); !extracted)
      return std::unexpected(extracted.error());
    if (seen.insert(*relative).second) staged.push_back(*relative);
    ++count.written;
  }
  if (check) {
    if (auto checked = check(staging + "/" + kNewFolder); !checked)
      return restoreFailure(RestoreFailure::kCheck, checked.error());
  }

  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return restoreFailure(RestoreFailure::kCreateDir, ErrnoError("open " + root, errno));
  if (auto marked = markSwap(staging); !marked) return restoreFailure(RestoreFailure::kCreateFile, marked.error());
  std::vector<Moved> moved;
  for (const std::string& relative : staged) {
    auto in = moveIn(rootFd.get(), staging, relative);
    if (!in) {
      putBack(rootFd.get(), staging, moved);
      return std::unexpected(in.error());
    }
    moved.push_back(std::move(*in));
  }
  return count;
}

Result<bool> RecoverRestore(const std::string& workingDir) {
  const std::string root = absoluteClean(workingDir);
  const std::string staging = root + "/" + kRestoreStagingName;
  struct stat st{};
  if (::lstat(staging.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(staging.c_str());
    return true;
  }
  StagingCleanup cleanup{staging};
  // Without the marker the archive was never checked whole: nothing of it goes in.
  if (::lstat((staging + "/" + kSwapMarker).c_str(), &st) != 0) return true;
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return std::unexpected(ErrnoError("open " + root, errno));
  std::vector<std::string> left;
  listFiles(staging + "/" + kNewFolder, "", left);
  for (const std::string& relative : left) {
    if (auto in = moveIn(rootFd.get(), staging, relative); !in)
      logger::Warn("Restore could not finish {}: {}", relative, in.error().error.Text());
  }
  return true;
}

}  // namespace qm::files
