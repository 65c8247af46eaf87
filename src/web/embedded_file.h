#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qm::web {

// One file of a tree carried inside the program: its path inside the tree
// ("assets/index-1a2b.js") and its bytes as stored. Text files over 1 KiB
// that gzip makes smaller are stored only compressed (`gzip -9 -n` at build
// time), to keep the executable small; every other file as it is.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  // Set when `data` is the gzip stream: the file's length decompressed.
  std::optional<size_t> plainSize;

  bool Gzipped() const { return plainSize.has_value(); }
  // The file's own length.
  size_t Size() const { return plainSize.value_or(data.size()); }
};

// The dashboard's built files, generated at build time from web/dist. Only
// the executable links the generated tables; libraries and tests take a
// table as an argument.
std::span<const EmbeddedFile> DashboardFiles();
// The API document ("doc.json") and its viewer ("index.html" and the files
// it loads), generated at build time from docs/.
std::span<const EmbeddedFile> ApiDocFiles();

}  // namespace qm::web
