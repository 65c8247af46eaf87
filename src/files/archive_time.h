#pragma once

#include <cstdint>

struct archive_entry;

namespace qm::files {

// An archive entry's modification time in whole seconds. Kept in a
// source of its own because libarchive takes a time_t: where the library
// was built with a 32-bit time_t and the rest of the server with a 64-bit
// one (Debian 12 on 32-bit targets), only this file speaks the library's width.
void SetEntryMtime(archive_entry* entry, int64_t seconds);
int64_t EntryMtime(archive_entry* entry);

}  // namespace qm::files
