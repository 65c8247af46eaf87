#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "files/archive_handle.h"

namespace qm::files {

// One file of an EntryStream: its name and how to make its bytes when its
// turn comes.
struct StreamEntry {
  std::string name;
  std::function<Result<std::string>()> content;
};

// A gzip-compressed tar stream of entries made one at a time as the reader
// asks for bytes: only the entry being written and its compressed bytes are
// ever held, never the whole archive. An entry whose content cannot be made
// is written as "<name>.error" holding the reason. One reader at a time;
// blocking (entries read files).
class EntryStream {
 public:
  [[nodiscard]] static Result<std::unique_ptr<EntryStream>> Open(std::vector<StreamEntry> entries, std::time_t mtime);
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  // Fills the front of into; 0 at the end of the stream.
  [[nodiscard]] Result<size_t> Read(std::span<char> into);

 private:
  EntryStream(std::vector<StreamEntry> entries, std::time_t mtime);
  [[nodiscard]] Result<> writeNext();
  [[nodiscard]] Result<> writeEntry(const std::string& name, const std::string& data);
  static la_ssize_t collect(archive* a, void* self, const void* data, size_t size);

  std::vector<StreamEntry> entries_;
  std::time_t mtime_;
  ArchiveWriter writer_;
  size_t next_ = 0;
  bool closed_ = false;
  std::string pending_;  // compressed bytes not yet read
  size_t pendingAt_ = 0;
};

}  // namespace qm::files
