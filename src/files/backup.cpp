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
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/fs.h"
#include "files/archive_handle.h"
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
  BackupWriter(archive* out, std::string root, dev_t skipDev, ino_t skipIno)
      : out_(out), root_(std::move(root)), skipDev_(skipDev), skipIno_(skipIno), entry_(archive_entry_new()),
        buffer_(kCopyBufferSize) {}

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
    archive_entry_set_mtime(e, st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= kHalfSecondNs ? 1 : 0), 0);
    if (archive_write_header(out_, e) < ARCHIVE_WARN) return std::unexpected(ArchiveError("write " + name, out_));
    return {};
  }

  Result<> copyData(int fd, const std::string& path, off_t size) {
    off_t left = size;
    while (left > 0) {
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

// The target of an entry, or nullopt when the entry is to be skipped.
std::optional<std::string> targetOf(archive_entry* entry, const std::string& root) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return std::nullopt;
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) return std::nullopt;
  std::string target = joinPath({root, name});
  // The working directory itself is no file to write.
  if (target == root || !isPathSafe(target, root)) return std::nullopt;
  return target;
}

std::expected<void, RestoreError> extractEntry(archive* a, archive_entry* entry, const std::string& target) {
  const std::string parent = target.substr(0, target.rfind('/'));
  if (auto made = MakeDirs(parent, kRestoredFolderMode); !made)
    return restoreFailure(RestoreFailure::kCreateDir, made.error());
  auto file = AtomicFile::Create(target);
  if (!file) return restoreFailure(RestoreFailure::kCreateFile, file.error());
  off_t end = 0;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return restoreFailure(RestoreFailure::kExtract, ArchiveError("extract " + target, a));
    // Offsets leave holes for sparse entries; pwrite keeps them.
    auto written = file->WriteAt(std::string_view(static_cast<const char*>(block), size), offset);
    if (!written) return restoreFailure(RestoreFailure::kExtract, written.error());
    end = std::max<off_t>(end, offset + static_cast<off_t>(size));
  }
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
      ::ftruncate(file->fd(), archive_entry_size(entry)) != 0)
    return restoreFailure(RestoreFailure::kExtract, ErrnoError("truncate " + target, errno));
  auto committed = file->Commit(kRestoredFileMode, AtomicFile::Replace::kAllowed, false);
  if (!committed) return restoreFailure(RestoreFailure::kCreateFile, committed.error());
  return {};
}

}  // namespace

std::string backupFileName(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("quillmarsh-backup-") + stamp + ".tar.gz";
}

Result<> WriteBackup(const std::string& workingDir, int out) {
  struct stat self{};
  if (::fstat(out, &self) != 0) return std::unexpected(ErrnoError("stat archive", errno));
  GzipPipe pipe;
  if (auto opened = pipe.Open(out); !opened) return opened;
  ArchiveWriter a = openWriter(pipe);
  if (!a) return Fail("failed to start the archive");
  BackupWriter writer(a.get(), cleanPath(workingDir), self.st_dev, self.st_ino);
  if (auto walked = writer.Walk(); !walked) return walked;
  // The end marker, then the gzip trailer.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(ArchiveError("close archive", a.get()));
  return pipe.Finish();
}

std::expected<RestoreCount, RestoreError> RestoreBackup(int in, const std::string& workingDir) {
  if (!hasGzipHeader(in)) return restoreFailure(RestoreFailure::kInvalidGzip, Error{"not a gzip stream", {}});
  if (::lseek(in, 0, SEEK_SET) != 0) return restoreFailure(RestoreFailure::kReadTar, ErrnoError("seek", errno));
  ArchiveReader a = openReader();
  if (!a || archive_read_open_fd(a.get(), in, kReadBlockSize) != ARCHIVE_OK)
    return restoreFailure(RestoreFailure::kReadTar, ArchiveError("open archive", a.get()));
  const std::string root = cleanPath(workingDir);
  RestoreCount count;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return count;
    if (r < ARCHIVE_WARN) return restoreFailure(RestoreFailure::kReadTar, ArchiveError("read archive", a.get()));
    std::optional<std::string> target = targetOf(entry, root);
    if (!target) {
      ++count.skipped;
      continue;  // the next header read passes over the data
    }
    if (auto extracted = extractEntry(a.get(), entry, *target); !extracted) return std::unexpected(extracted.error());
    ++count.written;
  }
}

}  // namespace qm::files
