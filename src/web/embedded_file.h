#pragma once

#include <span>
#include <string_view>

namespace qm::web {

// One file of a tree carried inside the program: its path inside the tree
// ("assets/index-1a2b.js"), its bytes, and a gzip-compressed copy made at
// build time (empty when compressing did not pay).
struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
  std::string_view gzipped;
};

// The dashboard's built files, generated at build time from web/dist. Only
// the executable links the generated tables; libraries and tests take a
// table as an argument.
std::span<const EmbeddedFile> DashboardFiles();
// The API document ("doc.json") and its viewer ("index.html" and the files
// it loads), generated at build time from docs/.
std::span<const EmbeddedFile> ApiDocFiles();

}  // namespace qm::web
