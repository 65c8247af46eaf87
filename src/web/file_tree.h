#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/embedded_file.h"

namespace qm::web {

// A read-only view of embedded files as folders and files. Paths inside the
// tree have no leading slash; the root folder is "".
class FileTree {
 public:
  explicit FileTree(std::span<const EmbeddedFile> files) : files_(files) {}

  bool empty() const { return files_.empty(); }
  const EmbeddedFile* Find(std::string_view path) const;
  bool IsFolder(std::string_view path) const;
  // The names of a folder's entries, sorted; sub-folders end in "/".
  std::vector<std::string> List(std::string_view folder) const;

 private:
  std::span<const EmbeddedFile> files_;
};

// A request path made relative to the tree: "." and ".." are resolved
// without ever leaving the root, repeated slashes collapse. Returns the
// path without leading slash; a trailing slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace qm::web
