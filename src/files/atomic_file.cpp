/*
 * Writes a file under a hidden temporary name in its own folder, then renames it over the final
 * path. Calls go Create, then Write or WriteAt, then Commit. The destructor unlinks the temporary
 * name unless Commit succeeded. TempFile does the same in the temporary directory but has no
 * rename. The mode for new files comes from processUmask.
 */
#include "files/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "files/core_files.h"

namespace qm::files {
namespace {

constexpr char kStatusFile[] = "/proc/self/status";
constexpr char kUmaskField[] = "Umask:";
constexpr mode_t kFallbackUmask = 022;
constexpr char kTempSuffix[] = ".tmp-XXXXXX";

// "a.txt" gives ".", "/x" gives "/", and "d/x" gives "d". The temporary file sits beside the
// target so the rename stays within one file system.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

mode_t processUmask() {
  // umask(2) can only be read by setting it, which would race other threads
  // creating files; the kernel reports it here since Linux 4.7.
  std::ifstream status(kStatusFile);
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(kUmaskField)) continue;
    // The text after "Umask:" is parsed as octal, so "Umask:\t0022" gives 022. The 022 fallback
    // applies when no such line is found.
    return static_cast<mode_t>(std::strtoul(line.c_str() + sizeof kUmaskField - 1, nullptr, 8));
  }
  return kFallbackUmask;
}

Result<AtomicFile> AtomicFile::Create(const std::string& path) {
  const std::string folder = folderOf(path);
  // For "/etc/a.conf" this gives "/etc/.a.conf.tmp-XXXXXX". mkostemp replaces the Xs in place, so
  // tempPath then holds the real name.
  std::string tempPath = folder + "/." + baseName(path) + kTempSuffix;
  UniqueFd fd(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("create " + path, errno));
  return AtomicFile(path, std::move(tempPath), std::move(fd));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), tempPath_(std::move(other.tempPath_)), fd_(std::move(other.fd_)) {
  // Clearing this keeps the moved-from object's destructor from unlinking a file this object now
  // owns.
  other.tempPath_.clear();
}

AtomicFile::~AtomicFile() {
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

Result<> AtomicFile::Write(std::string_view data) {
  // write may take only part of the data, so the loop continues from where it stopped and retries
  // on EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("write " + path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> AtomicFile::WriteAt(std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("write " + path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
    // pwrite does not move the file offset, so the offset is advanced here.
    offset += n;
  }
  return {};
}

Result<bool> AtomicFile::Commit(mode_t newFileMode, Replace replace, bool sync) {
  // For example, 0644 with a umask of 027 gives 0640.
  mode_t mode = newFileMode & ~processUmask();
  struct stat old{};
  if (replace == Replace::kAllowed && ::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    // Without the right to give the file away (not root) it stays ours, as
    // the old one was.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)!::fchown(fd_.get(), old.st_uid, old.st_gid);
  }
  if (::fchmod(fd_.get(), mode) != 0) return std::unexpected(ErrnoError("chmod " + path_, errno));
  if (sync && ::fsync(fd_.get()) != 0) return std::unexpected(ErrnoError("sync " + path_, errno));
  // RENAME_NOREPLACE makes the existence check and the rename one step. On EEXIST the temporary
  // file stays and the destructor removes it.
  const unsigned flags = replace == Replace::kRefused ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, path_.c_str(), flags) != 0) {
    if (errno == EEXIST && replace == Replace::kRefused) return false;
    return std::unexpected(ErrnoError("rename " + path_, errno));
  }
  // The temporary name is gone after the rename; clearing it stops the destructor from unlinking
  // that name.
  tempPath_.clear();
  fd_.reset();
  return true;
}

Result<TempFile> TempFile::Create(std::string_view prefix) {
  std::string path = TempDirectory() + "/" + std::string(prefix) + "-XXXXXX";
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("create " + path, errno));
  return TempFile(std::move(path), std::move(fd));
}

// path_ is empty after a move, so only the owner unlinks the file.
TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace qm::files
