#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

// The core's configuration and provider files: three folders directly under
// the core's working directory, and the checks that keep every name inside
// them. Plain functions over paths; safe from any thread.
namespace qm::files {

inline constexpr char kConfigsDir[] = "configs";
inline constexpr char kProxyProvidersDir[] = "proxy_providers";
inline constexpr char kRuleProvidersDir[] = "rule_providers";
inline constexpr std::string_view kFolders[] = {kConfigsDir, kProxyProvidersDir, kRuleProvidersDir};

// Files created by an API request: 0644 for a written file, 0666 for an
// upload, both less the umask, as the core's own files are made.
inline constexpr mode_t kCreatedFileMode = 0644;
inline constexpr mode_t kUploadedFileMode = 0666;
// Content answers hold the file in memory; a file past this size is refused
// instead of filling a small router's memory. Downloads have no limit.
inline constexpr off_t kMaxContentSize = 64ll << 20;

// The path with single '/' separators, "." elements removed and ".."
// elements cancelling the element before them; "" becomes ".".
std::string cleanPath(std::string_view path);
// The elements joined with '/' and cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);
// The last path element ("." for an empty path, "/" for the root).
std::string baseName(std::string_view path);

// Whether dir names one of the three folders.
bool validateDir(std::string_view dir);
// Whether the name ends in ".yaml" or ".yml" (case-sensitive); only a '.'
// after the last '/' starts the extension.
bool hasYamlExtension(std::string_view name);
// Whether target lies in base or below it, compared lexically after both are
// made absolute and clean (symbolic links are not resolved). A relative path
// from base that begins with ".." is refused, "..a.yaml" included.
bool isPathSafe(std::string_view target, std::string_view base);
// Whether the file at joinedPath in dir is the active core configuration.
bool isActiveConfig(std::string_view dir, std::string_view joinedPath, std::string_view configPath);

// Whether a name may enter the working directory: 1 to 255 bytes, with no
// control character (NUL, CR and LF among them) that could cut a path or a
// header line short.
bool isValidName(std::string_view name);

// Whether every '/'-separated element of a relative path is a valid name.
bool hasValidNames(std::string_view relative);

// Opens the regular file at path, which lies below root, without following a
// symbolic link on the way: openat2 where the kernel has it (Linux 5.6 and
// later), else one folder at a time. Never blocks on a pipe or device: anything
// but a regular file fails with ErrorCode::kInvalidInput, "PATH: not a regular
// file". `flags` adds to O_RDONLY/O_WRONLY/O_RDWR.
[[nodiscard]] Result<UniqueFd> OpenRegular(const std::string& root, const std::string& path, int flags);

// What OpenRegular does on kernels without openat2: opens each folder of the
// relative path with O_NOFOLLOW, then its last element. An fd, or -1 with
// errno (ELOOP for a symbolic link on the way, EXDEV for "..").
int OpenBeneathStepwise(const std::string& root, const std::string& relative, int flags);

// Creates the three folders under the working directory where missing.
[[nodiscard]] Result<> EnsureFolders(const std::string& workingDir);

struct FolderEntry {
  std::string name;
  bool directory;  // as the folder reports it: a link to a folder is no folder
};
// The folder's entries but "." and "..", in byte order of their names.
[[nodiscard]] Result<std::vector<FolderEntry>> readFolder(const std::string& folder);

// The names of the folder's regular files, in byte order: links, pipes,
// devices and sockets are left out. Errors read "open PATH: reason".
[[nodiscard]] Result<std::vector<std::string>> ListFiles(const std::string& folder);
// The whole regular file below root, up to kMaxContentSize.
[[nodiscard]] Result<std::string> ReadContent(const std::string& root, const std::string& path);
// The same with the file's own folder as root: only the last element is
// kept from following a link.
[[nodiscard]] Result<std::string> ReadContent(const std::string& path);

enum class Presence { kPresent, kMissing, kUnknown };
// Whether the name exists, a dangling symbolic link included.
Presence LookUp(const std::string& path);

// Creates the file with the content, through a temporary file; false when
// the name exists (also when it appeared meanwhile), which is left untouched.
[[nodiscard]] Result<bool> CreateFile(const std::string& path, std::string_view content);
// Replaces the content of the regular file below root, keeping its mode and
// owner; a file that vanished is created 0644 less the umask. A link or
// special file at path fails with ErrorCode::kInvalidInput and stays as it is.
[[nodiscard]] Result<> ReplaceContent(const std::string& root, const std::string& path, std::string_view content);
// Renames within the file system; false when `to` exists.
[[nodiscard]] Result<bool> RenameNoReplace(const std::string& from, const std::string& to);
// Removes the name; one that is already gone fails with ErrorCode::kNotFound.
[[nodiscard]] Result<> RemoveFile(const std::string& path);

}  // namespace qm::files
