#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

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

// Creates the three folders under the working directory where missing.
[[nodiscard]] Result<> EnsureFolders(const std::string& workingDir);

struct FolderEntry {
  std::string name;
  bool directory;  // as the folder reports it: a link to a folder is no folder
};
// The folder's entries but "." and "..", in byte order of their names.
[[nodiscard]] Result<std::vector<FolderEntry>> readFolder(const std::string& folder);

// The names of the folder's entries that are not directories, in byte order.
// Errors read "open PATH: reason".
[[nodiscard]] Result<std::vector<std::string>> ListFiles(const std::string& folder);
// The whole file, up to kMaxContentSize.
[[nodiscard]] Result<std::string> ReadContent(const std::string& path);

enum class Presence { kPresent, kMissing, kUnknown };
// Whether the name exists, a dangling symbolic link included.
Presence LookUp(const std::string& path);

// Creates the file with the content, through a temporary file; false when
// the name exists (also when it appeared meanwhile), which is left untouched.
[[nodiscard]] Result<bool> CreateFile(const std::string& path, std::string_view content);
// Replaces the content of the file (of a symbolic link's target), keeping its
// mode and owner; a file that vanished is created 0644 less the umask.
[[nodiscard]] Result<> ReplaceContent(const std::string& path, std::string_view content);
// Renames within the file system; false when `to` exists.
[[nodiscard]] Result<bool> RenameNoReplace(const std::string& from, const std::string& to);
[[nodiscard]] Result<> RemoveFile(const std::string& path);

}  // namespace qm::files
