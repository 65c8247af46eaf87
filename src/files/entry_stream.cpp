/*
 * Builds a gzip-compressed tar archive lazily: Read asks writeNext for another entry only when
 * every compressed byte produced so far has been handed out. libarchive pushes its output through
 * collect into pending_, and pendingAt_ marks how much of that the reader has taken. Entries are
 * made, written and released in order. After the last one the archive is closed, and Read then
 * returns 0.
 */
#include "files/entry_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "files/archive_time.h"

namespace qm::files {
namespace {

// Entries are handed to libarchive in pieces of this size, so its gzip
// output comes back in pieces a reader takes quickly.
constexpr size_t kWriteChunk = 64 << 10;
constexpr mode_t kEntryMode = 0600;

}  // namespace

EntryStream::EntryStream(std::vector<StreamEntry> entries, std::time_t mtime)
    : entries_(std::move(entries)), mtime_(mtime), writer_(archive_write_new()) {}

Result<std::unique_ptr<EntryStream>> EntryStream::Open(std::vector<StreamEntry> entries, std::time_t mtime) {
  // Built on the heap before archive_write_open, so the raw pointer given to libarchive as client
  // data stays valid for as long as the writer calls collect.
  std::unique_ptr<EntryStream> stream(new EntryStream(std::move(entries), mtime));
  archive* a = stream->writer_.get();
  if (!a) return Fail("failed to start archive: out of memory");
  // A last block of one byte keeps the compressed output from being padded out to a full block.
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK || archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open(a, stream.get(), nullptr, &EntryStream::collect, nullptr) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError("failed to start archive", a));
  }
  return stream;
}

// Keeps every byte libarchive hands over and reports all of them as taken, so libarchive never
// sees a short write.
la_ssize_t EntryStream::collect(archive*, void* self, const void* data, size_t size) {
  static_cast<EntryStream*>(self)->pending_.append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

Result<size_t> EntryStream::Read(std::span<char> into) {
  // Writing one entry may yield no compressed bytes yet, because gzip holds data back. Entries are
  // therefore written until some output appears or the archive is closed; once it is closed and
  // drained, n below is 0.
  while (pendingAt_ == pending_.size() && !closed_) {
    pending_.clear();
    pendingAt_ = 0;
    if (auto written = writeNext(); !written) return std::unexpected(std::move(written.error()));
  }
  const size_t n = std::min(into.size(), pending_.size() - pendingAt_);
  std::memcpy(into.data(), pending_.data() + pendingAt_, n);
  pendingAt_ += n;
  return n;
}

Result<> EntryStream::writeNext() {
  if (next_ == entries_.size()) {
    closed_ = true;
    if (archive_write_close(writer_.get()) != ARCHIVE_OK)
      return std::unexpected(ArchiveError("failed to finish archive", writer_.get()));
    return {};
  }
  StreamEntry& entry = entries_[next_++];
  // An entry with no content function becomes an empty file.
  auto content = entry.content ? entry.content() : Result<std::string>(std::string());
  entry.content = nullptr;  // what it captured may be large
  if (!content) return writeEntry(entry.name + ".error", content.error().Text() + "\n");
  return writeEntry(entry.name, *content);
}

Result<> EntryStream::writeEntry(const std::string& name, const std::string& data) {
  ArchiveEntry entry(archive_entry_new());
  if (!entry) return Fail("failed to add " + name + ": out of memory");
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), kEntryMode);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  SetEntryMtime(entry.get(), static_cast<int64_t>(mtime_));
  archive* a = writer_.get();
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
    return std::unexpected(ArchiveError("failed to add " + name, a));
  for (size_t at = 0; at < data.size(); at += kWriteChunk) {
    const size_t n = std::min(kWriteChunk, data.size() - at);
    if (archive_write_data(a, data.data() + at, n) < 0)
      return std::unexpected(ArchiveError("failed to add " + name, a));
  }
  return {};
}

}  // namespace qm::files
