/*
 * Path helpers for the core's working directory: lexical cleaning and joining, name checks,
 * opening a regular file below a root without following links, folder listings in byte order,
 * bounded reads, and writes through AtomicFile. OpenRegular is the gate that ReadContent and
 * ReplaceContent pass through. cleanPath underlies joinPath, isPathSafe and OpenRegular's test of
 * whether a path lies below its root. The only state the functions share is the process's current
 * directory, which absolutePath, relative opens and renameat2 with AT_FDCWD all resolve against.
 */
#include "files/core_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/fs.h"
#include "common/strings.h"
#include "files/atomic_file.h"

namespace qm::files {
namespace {

// Passed to MakeDirs for each of the three folders by EnsureFolders.
constexpr mode_t kFolderMode = 0755;
// Limit for one path element, not a whole path; isValidName applies it.
constexpr size_t kMaxNameBytes = 255;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads the current directory at each call, so a chdir between two calls changes the result; an
// empty string when getcwd fails, which isPathSafe treats as a refusal.
std::string absolutePath(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return std::string(cwd) + "/" + std::string(path);
}

// Some file systems report DT_UNKNOWN, so the entry is then stat'ed without following links: a
// link to a folder, or a failed stat, counts as no folder.
bool isDirectoryEntry(int dirFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st{};
  return ::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Error notRegular(const std::string& path) {
  return Error{path + ": not a regular file", {}, ErrorCode::kInvalidInput};
}

// openat2 below root; -1 with errno ENOSYS where the kernel (or a seccomp
// filter) does not offer it.
int openBeneath(const std::string& root, const std::string& relative, int flags) {
  // When the root cannot be opened, open's errno (for example ENOENT) is kept, so OpenRegular does
  // not fall back to the stepwise walk.
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // With RESOLVE_BENEATH, "..", absolute names and links that would leave root fail with EXDEV;
  // the O_NOFOLLOW that OpenRegular adds makes a link as the last element fail with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd.get(), relative.c_str(), &how, sizeof how));
}

}  // namespace

// Trace of "a/./b/c.yaml": opens a, skips ".", opens b, then opens c.yaml with the caller's flags
// plus O_NOFOLLOW. A trailing '/' leaves an empty last element, and the final openat then fails.
int OpenBeneathStepwise(const std::string& root, const std::string& relative, int flags) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  size_t pos = 0;
  for (size_t slash; (slash = relative.find('/', pos)) != std::string::npos; pos = slash + 1) {
    const std::string name = relative.substr(pos, slash - pos);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    // O_NOFOLLOW together with O_DIRECTORY refuses a link even when it points to a folder, and the
    // failure is reported as ENOTDIR.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A symbolic link where a folder should be: the step that could leave root.
      if (errno == ENOTDIR) {
        struct stat st{};
        // Only a real link becomes ELOOP; a plain file in the way keeps ENOTDIR, so OpenRegular
        // reports it as an ordinary open error.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      }
      return -1;
    }
    // Move assignment closes the previous folder, so only one folder descriptor is held at a time.
    dir = std::move(next);
  }
  return ::openat(dir.get(), relative.c_str() + pos, flags | O_NOFOLLOW);
}

bool isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && !HasControlCharacter(name);
}

// The loop runs while pos <= size, so a trailing '/' or "a//b" yields an empty element and is
// refused, as is an empty path.
bool hasValidNames(std::string_view relative) {
  for (size_t pos = 0; pos <= relative.size();) {
    const size_t slash = std::min(relative.find('/', pos), relative.size());
    if (!isValidName(relative.substr(pos, slash - pos))) return false;
    pos = slash + 1;
  }
  return true;
}

Result<UniqueFd> OpenRegular(const std::string& root, const std::string& path, int flags) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; a regular file
  // ignores it.
  flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // Both paths are cleaned so that "root/./x" compares as lying below "root"; only a path strictly
  // below root takes the no-follow routes.
  const std::string cleanRoot = cleanPath(root);
  const std::string cleanTarget = cleanPath(path);
  UniqueFd fd;
  if (cleanTarget.size() > cleanRoot.size() + 1 && cleanTarget.starts_with(cleanRoot + "/")) {
    const std::string relative = cleanTarget.substr(cleanRoot.size() + 1);
    fd = UniqueFd(openBeneath(cleanRoot, relative, flags));
    // Falls back on ENOSYS or EPERM, because a seccomp filter can answer openat2 with either.
    if (!fd.valid() && (errno == ENOSYS || errno == EPERM)) fd = UniqueFd(OpenBeneathStepwise(cleanRoot, relative, flags));
    if (!fd.valid()) {
      // A link or ".." on the way is reported like a special file: kInvalidInput, "PATH: not a
      // regular file".
      if (errno == ELOOP || errno == EXDEV) return std::unexpected(notRegular(path));
      return std::unexpected(ErrnoError("open " + path, errno));
    }
  }
  // A path equal to root or outside it is opened directly; here O_NOFOLLOW guards only its last
  // element.
  if (!fd.valid()) fd = UniqueFd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ELOOP) return std::unexpected(notRegular(path));
    return std::unexpected(ErrnoError("open " + path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  // O_NONBLOCK let a pipe or device open without waiting; this fstat is where such files are
  // refused.
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(path));
  return fd;
}

// Trace of "a/../../b": "a" is pushed, the first ".." pops it, the second is kept because the path
// is relative, then "b" follows, giving "../b". For "/../x" the ".." is dropped at the root,
// giving "/x".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Empty elements are skipped, so {"", "x"} gives "x", not "/x"; a later absolute element does not
// restart the path: {"a", "/b"} gives "a/b".
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return cleanPath(joined);
}

// Trailing slashes are stripped first: "a/b/" gives "b" and "//" gives "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool validateDir(std::string_view dir) { return std::ranges::find(kFolders, dir) != std::end(kFolders); }

// "dir.yml/x" is refused because its last '.' comes before its last '/'.
bool hasYamlExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string_view extension = name.substr(dot);
  return extension == ".yaml" || extension == ".yml";
}

// Example: base "/w" and target "/w/../etc" clean to "/etc", which lacks the "/w/" prefix and is
// refused. A cleaned absolute path has no ".." elements left, so the last test only catches names
// that begin with "..".
bool isPathSafe(std::string_view target, std::string_view base) {
  const std::string absTarget = absolutePath(target);
  const std::string absBase = absolutePath(base);
  if (absTarget.empty() || absBase.empty()) return false;
  const std::string cleanTarget = cleanPath(absTarget);
  const std::string cleanBase = cleanPath(absBase);
  if (cleanTarget == cleanBase) return true;
  const std::string prefix = cleanBase == "/" ? "/" : cleanBase + "/";
  if (!cleanTarget.starts_with(prefix)) return false;
  return !std::string_view(cleanTarget).substr(prefix.size()).starts_with("..");
}

// An exact string comparison: configPath must be in the same cleaned form that joinPath produces.
bool isActiveConfig(std::string_view dir, std::string_view joinedPath, std::string_view configPath) {
  return dir == kConfigsDir && joinedPath == configPath;
}

// Stops at the first failure; folders already made stay.
Result<> EnsureFolders(const std::string& workingDir) {
  for (std::string_view folder : kFolders) {
    if (auto made = MakeDirs(joinPath({workingDir, folder}), kFolderMode); !made) return made;
  }
  return {};
}

Result<std::vector<FolderEntry>> readFolder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(ErrnoError("open " + folder, errno));
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is what tells them
    // apart after the loop.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), isDirectoryEntry(::dirfd(dir.get()), *entry)});
  }
  if (errno != 0) return std::unexpected(ErrnoError("readdirent " + folder, errno));
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

Result<std::vector<std::string>> ListFiles(const std::string& folder) {
  auto entries = readFolder(folder);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    struct stat st{};
    // lstat keeps links out; a name that vanished since it was listed, or fails to stat, is
    // skipped without an error.
    if (entry.directory || ::lstat((folder + "/" + entry.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(entry.name));
  }
  return names;
}

Result<std::string> ReadContent(const std::string& root, const std::string& path) {
  auto fd = OpenRegular(root, path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  // The size at open is checked first; the loop below also bounds a file that grows while it is
  // read.
  if (st.st_size > kMaxContentSize) return std::unexpected(ErrnoError("read " + path, EFBIG));
  std::string content;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read " + path, errno));
    if (n == 0) return content;
    // A file that grows while it is read stays within the limit all the same.
    if (content.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxContentSize))
      return std::unexpected(ErrnoError("read " + path, EFBIG));
    content.append(buf.data(), static_cast<size_t>(n));
  }
}

// Root by example: "x.yaml" gives ".", "/x.yaml" gives "/", "a/b/c.yaml" gives "a/b". With root
// ".", the target does not start with "./", so OpenRegular uses its plain open.
Result<std::string> ReadContent(const std::string& path) {
  const std::string clean = cleanPath(path);
  const size_t slash = clean.rfind('/');
  return ReadContent(slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash), clean);
}

// lstat, so a dangling link counts as present; errors other than ENOENT and ENOTDIR, such as
// EACCES, leave the answer unknown.
Presence LookUp(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return Presence::kPresent;
  return errno == ENOENT || errno == ENOTDIR ? Presence::kMissing : Presence::kUnknown;
}

Result<bool> CreateFile(const std::string& path, std::string_view content) {
  auto file = AtomicFile::Create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->Write(content); !written) return std::unexpected(written.error());
  return file->Commit(kCreatedFileMode, AtomicFile::Replace::kRefused, true);
}

// The check opens and closes the existing file before the temporary file is made; ENOENT is let
// through so that a missing file gets created.
Result<> ReplaceContent(const std::string& root, const std::string& path, std::string_view content) {
  // Only a regular file is edited: a link could lead the write anywhere.
  if (auto existing = OpenRegular(root, path, O_RDONLY); !existing && existing.error().Errno() != ENOENT)
    return std::unexpected(existing.error());
  auto file = AtomicFile::Create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->Write(content); !written) return written;
  if (auto committed = file->Commit(kCreatedFileMode, AtomicFile::Replace::kAllowed, true); !committed)
    return std::unexpected(committed.error());
  return {};
}

// RENAME_NOREPLACE makes the existence test and the rename one step, so an existing target is
// never overwritten.
Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(ErrnoError("rename " + from + " " + to, errno));
  }
  return true;
}

// ENOENT is given ErrorCode::kNotFound so callers can tell a missing name from other failures.
Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    Error error = ErrnoError("remove " + path, errno);
    if (errno == ENOENT) error.code = ErrorCode::kNotFound;
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace qm::files
