#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "common/error.h"

// The process-wide application log, the one mutable global of the program.
// Lines go to standard error until Init; Init with a file sends each line to
// standard output and then appends it to the file. Every line is formatted
// whole and written under one lock, so lines from many threads never interleave.
// Init is called once, before other threads start; everything else may be
// called from any thread.
namespace qm::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Sets the level ("debug", "info", "warn", "error"; anything else means info)
// and, when file is not empty, opens it for appending, creating its folder.
[[nodiscard]] Result<> Init(std::string_view level, const std::string& file);
void Close();
// True when a message of this level passes the level test.
bool Enabled(Level level);
// Changes the level at run time, from any thread; false (and no change) for
// a name other than "debug", "info", "warn" and "error".
bool SetLevel(std::string_view name);

// Writes one line: date-and-time prefix, then the text. Used for the entry's
// own untagged lines; the level functions below add their tag.
void Plain(std::string_view text);
void Write(Level level, std::string_view text);

// Writes a line to standard output in one write (the access log); safe from
// any thread, lines never mix.
void Stdout(std::string_view line);

// "2025/01/31 09:05:07 " for the current local time.
std::string Timestamp();

// Back to the state before Init, for tests.
void ResetForTesting();

template <class... A>
void Debug(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void Info(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void Warn(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void Error(fmt::format_string<A...> format, A&&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace qm::logger
