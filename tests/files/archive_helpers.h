/*
 * Builds gzip-compressed tar archives in memory with libarchive and reads tar.gz files back into
 * plain structs, so backup tests can craft malformed or hostile uploads and check what a backup
 * wrote. Every builder routes libarchive's output through openToString into a std::string, and the
 * bytes are complete only after archive_write_close flushes the gzip stream. TarEntry describes
 * one entry to write. ReadEntry holds what ReadTarGz found for one entry, including owner, times
 * and the tar dialect the reader reported.
 */
#pragma once

// Builds and reads small tar.gz archives for the backup tests.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/archive_time.h"

namespace qm::testing {

// One entry for MakeTarGz. The defaults give a 0644 regular file, so a brace pair {name, data} is
// enough in a test's entry list.
struct TarEntry {
  TarEntry(std::string name, std::string data, unsigned type = AE_IFREG, mode_t perm = 0644, std::string link = {},
           bool hardlink = false)
      : name(std::move(name)), data(std::move(data)), type(type), perm(perm), link(std::move(link)),
        hardlink(hardlink) {}
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  mode_t perm = 0644;
  std::string link;  // symbolic or hard link target
  // When true, link names a hard-link target and no size is declared. When false, a non-empty link
  // makes the entry a symlink.
  bool hardlink = false;
};

// Appends every block libarchive writes to out. The callback returns n, so libarchive treats each
// write as complete. out must outlive the archive until it is closed.
inline void openToString(archive* a, std::string& out) {
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
}

// A gzip-compressed pax archive of one sparse file: `data` at offset 0,
// then a hole up to `logicalSize`.
inline std::string MakeSparseTarGz(const std::string& name, int64_t logicalSize, const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  archive_write_add_filter_gzip(a);
  openToString(a, out);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // The header declares logicalSize while only data.size() bytes follow. The sparse map added next
  // marks everything past the data as a hole.
  archive_entry_set_size(entry, logicalSize);
  archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(data.size()));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A gzip-compressed tar archive of the entries, in the given order.
inline std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  // pax_restricted writes plain ustar headers and adds a pax header only for an entry whose fields
  // ustar cannot hold.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  openToString(a, out);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // A hard link carries no size or data of its own. A non-empty link on any other entry becomes
    // a symlink target.
    if (e.hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    else if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    // The declared size always equals data.size(), so a test cannot declare a size that differs
    // from the bytes it writes.
    if (e.type == AE_IFREG && !e.hardlink) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The bytes gzip-compressed, with no tar inside.
inline std::string Gzip(const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  // The raw format writes the entry's bytes with no tar header, giving a bare gzip stream. Restore
  // tests use it to pass gzip detection and then fail at tar.
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  openToString(a, out);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct ReadEntry {
  std::string name;
  unsigned type;
  mode_t perm;
  std::string data;
  int64_t mtime;
  int64_t uid;
  std::string uname;
  // True only when the archive stored an access time for the entry.
  bool atimeSet;
  int format = 0;  // ARCHIVE_FORMAT_TAR_USTAR unless the entry came with a pax header
};

// Every entry of a tar.gz file, read back with libarchive.
inline std::vector<ReadEntry> ReadTarGz(const std::string& path) {
  std::vector<ReadEntry> out;
  archive* a = archive_read_new();
  // Only gzip is accepted as the filter, and only tar or an empty stream as the format. A gzip of
  // zero bytes therefore reads as an archive with no entries.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK) << archive_error_string(a);
  // Filter 0 is the outermost one, so this confirms the file really was gzip and was not read as
  // plain bytes.
  EXPECT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_GZIP);
  archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    EXPECT_TRUE(archive_format(a) == ARCHIVE_FORMAT_TAR_USTAR || archive_format(a) == ARCHIVE_FORMAT_TAR_PAX_RESTRICTED ||
                archive_format(a) == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE)
        << archive_format_name(a);
    // A null uname, meaning no user name was stored, becomes an empty string.
    ReadEntry e{archive_entry_pathname(entry), archive_entry_filetype(entry), archive_entry_perm(entry), {},
                files::EntryMtime(entry), archive_entry_uid(entry),
                archive_entry_uname(entry) ? archive_entry_uname(entry) : "", archive_entry_atime_is_set(entry) != 0,
                archive_format(a)};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(e));
  }
  archive_read_free(a);
  return out;
}

}  // namespace qm::testing
