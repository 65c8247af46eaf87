/*
 * Gives read-only lookups over the embedded files by scanning the span linearly. Find matches
 * exact paths, while IsFolder and List treat any path prefix ending in "/" as a folder. CleanPath
 * normalizes request paths before they are looked up.
 */
#include "web/file_tree.h"

#include <algorithm>
#include <set>

namespace qm::web {

const EmbeddedFile* FileTree::Find(std::string_view path) const {
  for (const auto& file : files_)
    if (file.path == path) return &file;
  return nullptr;
}

bool FileTree::IsFolder(std::string_view path) const {
  // The root counts as a folder only when the tree holds at least one file.
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  // The slash stops "ass" from matching "assets/app.js".
  if (!prefix.ends_with('/')) prefix += '/';
  return std::ranges::any_of(files_, [&](const EmbeddedFile& f) { return f.path.starts_with(prefix); });
}

std::vector<std::string> FileTree::List(std::string_view folder) const {
  std::string prefix(folder);
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  std::set<std::string> names;
  for (const auto& file : files_) {
    if (!file.path.starts_with(prefix)) continue;
    std::string_view rest = file.path.substr(prefix.size());
    const auto slash = rest.find('/');
    // For folder "assets", the file "assets/img/a.png" gives "img/". The set merges repeated names
    // and sorts them.
    names.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The "<=" also processes the segment after the last slash; start becomes size+1 to end the
  // loop.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  // "a/b/.." gives "a/", while "/.." gives "" with no slash added.
  const bool folder = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..");
  if (folder && !out.empty()) out += '/';
  return out;
}

}  // namespace qm::web
