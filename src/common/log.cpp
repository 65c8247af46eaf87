/*
 * Process-wide logger: each line gets a local timestamp and a level tag, then is written under one
 * mutex. It goes to standard error, or, once Init has opened a file, to standard output and to the
 * file. All state lives in one function-local static. The level is atomic, so Enabled can test it
 * without the lock while SetLevel changes it. Close drops the file, but lines keep going to
 * standard output.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/fs.h"

namespace qm::logger {
namespace {

constexpr mode_t kLogFileMode = 0644;
constexpr mode_t kLogDirMode = 0755;

// All state of the log. level may change at any time (the settings change
// it at run time) and is read without the lock; the rest is guarded by mu.
// Before Init every level passes.
struct State {
  std::mutex mu;
  std::atomic<Level> level{Level::kDebug};
  int fileFd = -1;
  bool toStdout = false;
};

State& state() {
  // Built on first use; the language makes that initialisation thread-safe.
  static State s;
  return s;
}

std::optional<Level> parseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  return std::nullopt;
}

std::string_view tag(Level level) {
  switch (level) {
    case Level::kDebug: return "[DEBUG] ";
    case Level::kInfo: return "[INFO] ";
    case Level::kWarn: return "[WARN] ";
    case Level::kError: return "[ERROR] ";
  }
  return "";
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero or an error other than EINTR ends the loop, so a broken descriptor drops the rest of
    // the line instead of spinning.
    if (n <= 0) return;  // failures of single writes are not reported
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view text) {
  // The line is built before the lock is taken, so the lock covers only the writes. An empty text
  // still yields the timestamp and a newline.
  std::string line = Timestamp();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  State& s = state();
  std::lock_guard lock(s.mu);
  // Only Init with a file sets toStdout; without one, lines go to standard error alone.
  if (!s.toStdout) {
    writeAll(STDERR_FILENO, line);
    return;
  }
  writeAll(STDOUT_FILENO, line);
  if (s.fileFd >= 0) writeAll(s.fileFd, line);
}

}  // namespace

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r rather than localtime, whose shared buffer would race between threads.
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<> Init(std::string_view level, const std::string& file) {
  State& s = state();
  // An unknown name falls back to info here, while SetLevel rejects it and changes nothing.
  s.level.store(parseLevel(level).value_or(Level::kInfo));
  if (!file.empty()) {
    std::filesystem::path dir = std::filesystem::path(file).parent_path();
    if (!dir.empty()) {
      if (auto made = MakeDirs(dir.string(), kLogDirMode); !made) {
        Plain("Failed to create log directory: " + made.error().Text());
        return made;
      }
    }
    // O_APPEND keeps each write at the file's end even with other appenders; O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0) {
      qm::Error err = ErrnoError("open " + file, errno);
      Plain("Failed to open log file: " + err.Text());
      return std::unexpected(err);
    }
    // emit reads fileFd and toStdout under the lock, so both are set together under it.
    std::lock_guard lock(s.mu);
    s.fileFd = fd;
    s.toStdout = true;
  }
  // Compares the raw name, and parseLevel matches case-sensitively too, so "INFO" runs at info and
  // reports the default branch.
  if (level == "info") {
    Plain("Logger initialized in INFO mode");
  } else if (level == "warn") {
    Plain("Logger initialized in WARN mode");
  } else if (level == "debug") {
    Plain("Logger initialized in DEBUG mode");
  } else if (level == "error") {
    Plain("Logger initialized in ERROR mode");
  } else {
    Plain("Logger initialized in INFO mode (default)");
  }
  return {};
}

void Close() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.fileFd >= 0) ::close(s.fileFd);
  s.fileFd = -1;
}

bool Enabled(Level level) {
  // Example: at level warn (2), Info (1) fails and Error (3) passes.
  return static_cast<int>(level) >= static_cast<int>(state().level.load(std::memory_order_relaxed));
}

bool SetLevel(std::string_view name) {
  auto level = parseLevel(name);
  if (!level) return false;
  state().level.store(*level);
  return true;
}

void Plain(std::string_view text) { emit(text); }

void Write(Level level, std::string_view text) {
  std::string line(tag(level));
  line += text;
  emit(line);
}

void Stdout(std::string_view line) {
  // A line goes out in one write, which the kernel keeps whole against
  // other writers; the lock is only for the rest of a line cut short.
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A failed first write drops the line. After a partial one, the rest goes out through writeAll
  // under the lock.
  if (n <= 0 || static_cast<size_t>(n) == line.size()) return;
  line.remove_prefix(static_cast<size_t>(n));
  State& s = state();
  std::lock_guard lock(s.mu);
  writeAll(STDOUT_FILENO, line);
}

void ResetForTesting() {
  Close();
  State& s = state();
  std::lock_guard lock(s.mu);
  // The level goes back to debug and output goes back to standard error, as before Init.
  s.level.store(Level::kDebug);
  s.toStdout = false;
}

}  // namespace qm::logger
