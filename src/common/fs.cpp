#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace qm {

// Uploads, backups and restores pass 2 GiB, and times pass 2038, on 32-bit
// routers too: the build gives those targets 64-bit offsets and times.
static_assert(sizeof(off_t) == 8, "files past 2 GiB need a 64-bit off_t (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "times past 2038 need a 64-bit time_t (_TIME_BITS=64)");

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read " + path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(ErrnoError("remove " + path, errno));
  return {};
}

Result<> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent.string() != dir) {
    if (auto made = MakeDirs(parent.string(), mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir " + dir, err));
  }
  return {};
}

namespace {

// Temporary files are named ".NAME.tmp-XXXXXX" beside the file they replace.
constexpr std::string_view kTemporaryInfix = ".tmp-";

std::string resolveLink(const std::string& path) {
  char resolved[PATH_MAX];
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(path.c_str(), resolved))
    return resolved;
  return path;
}

}  // namespace

Result<> WriteFileAtomic(const std::string& requested, std::string_view data, mode_t newFileMode,
                         ExistingMode existing) {
  const std::string path = resolveLink(requested);
  mode_t mode = newFileMode;
  struct stat st{};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed && existing == ExistingMode::kKeep) mode = st.st_mode & 07777;

  std::filesystem::path target(path);
  std::string tmpl =
      (target.parent_path() / ("." + target.filename().string() + std::string(kTemporaryInfix) + "XXXXXX")).string();
  // mkostemp creates the file 0600, whatever the umask.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + tmpl, errno));
  auto removeTmp = [&] { ::unlink(tmpl.c_str()); };

  // The new file takes the old one's owner too; without the right to give
  // it away (not root) the owner is ours, as it was for the old file.
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)!::fchown(fd.get(), st.st_uid, st.st_gid);
  }
  if (auto w = WriteAll(fd.get(), data, tmpl); !w) {
    removeTmp();
    return w;
  }
  if (::fsync(fd.get()) != 0) {
    Error err = ErrnoError("sync " + tmpl, errno);
    removeTmp();
    return std::unexpected(err);
  }
  // The final bits only once the content is complete: a write cut short
  // leaves a 0600 file behind, never a readable copy.
  if (::fchmod(fd.get(), mode) != 0) {
    Error err = ErrnoError("chmod " + tmpl, errno);
    removeTmp();
    return std::unexpected(err);
  }
  fd.reset();
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error err = ErrnoError("rename " + tmpl + " " + path, errno);
    removeTmp();
    return std::unexpected(err);
  }
  // Sync the folder too, so the rename itself survives a power cut.
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) ::fsync(dirFd.get());
  return {};
}

Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("write " + path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<uint64_t> AvailableBytes(const std::string& path) {
  struct statvfs fs{};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool IsTemporaryName(std::string_view name) {
  constexpr size_t kSuffix = 6;  // the XXXXXX of the mkostemp template
  if (!name.starts_with('.')) return false;
  const size_t infix = name.rfind(kTemporaryInfix);
  if (infix == std::string_view::npos || infix < 2) return false;
  const std::string_view suffix = name.substr(infix + kTemporaryInfix.size());
  return suffix.size() == kSuffix &&
         std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

size_t RemoveTemporaryLeftovers(const std::string& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsTemporaryName(name)) continue;
    std::error_code typeError;
    // symlink_status: a link with such a name is not ours, and is not followed.
    if (!std::filesystem::is_regular_file(it->symlink_status(typeError))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  struct stat st{};
  if (dir != nullptr && *dir != '\0' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "/tmp";
}

}  // namespace qm
