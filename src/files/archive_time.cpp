#include "files/archive_time.h"

#include <archive_entry.h>

#include <ctime>
#include <limits>

namespace qm::files {

void SetEntryMtime(archive_entry* entry, int64_t seconds) {
  // A library with a 32-bit time_t cannot hold times past 2038; the latest
  // it can is the honest answer for such a file.
  constexpr auto kMax = static_cast<int64_t>(std::numeric_limits<time_t>::max());
  constexpr auto kMin = static_cast<int64_t>(std::numeric_limits<time_t>::min());
  const int64_t clamped = seconds > kMax ? kMax : seconds < kMin ? kMin : seconds;
  archive_entry_set_mtime(entry, static_cast<time_t>(clamped), 0);
}

int64_t EntryMtime(archive_entry* entry) { return static_cast<int64_t>(archive_entry_mtime(entry)); }

}  // namespace qm::files
