#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_handle.h"

// libarchive objects owned by RAII handles, and its errors as ours; shared
// by the backup and its gzip pipe.
namespace qm::files {

using ArchiveWriter = UniqueHandle<archive, archive_write_free>;
using ArchiveReader = UniqueHandle<archive, archive_read_free>;
using ArchiveEntry = UniqueHandle<archive_entry, archive_entry_free>;

// "what: <libarchive's text>".
inline Error ArchiveError(std::string_view what, archive* a) {
  const char* text = archive_error_string(a);
  return Error{std::string(what) + ": " + (text ? text : "unknown archive error"), {}};
}

}  // namespace qm::files
