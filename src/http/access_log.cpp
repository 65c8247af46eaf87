/*
 * Formats the access line for standard output and the handler-failure report for standard error;
 * each is built whole and written in one call.
 */
#include "http/access_log.h"

#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <ctime>

#include "common/log.h"

namespace qm::http {
namespace {

// "2025/01/31 - 09:05:07", made once a second per thread rather than for
// every line.
std::string_view accessTimestamp() {
  // A per-thread cache: the text is rebuilt only when the second changes, and its 21 characters
  // fit the 32-byte buffer.
  thread_local std::time_t second = -1;
  thread_local char text[32];
  thread_local size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    size = fmt::format_to_n(text, sizeof text, "{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
               .size;
    second = now;
  }
  return {text, size};
}

const char* statusColour(int status) {
  // Picks a colour by status class: 2xx, 3xx and 4xx each have one, and every other status,
  // including 1xx and 5xx, takes the last.
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

}  // namespace

void WriteAccessLine(int status, std::chrono::steady_clock::duration took, const Request& req) {
  // Decided once, on the first line written.
  static const bool colour = ::isatty(STDOUT_FILENO) == 1;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  // Falls back to the decoded path when the target as sent is empty.
  const std::string& target = req.target.empty() ? req.path : req.target;
  // Formatted into a buffer on the stack; one write per line.
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "[HTTP] {} | ", accessTimestamp());
  if (colour) {
    fmt::format_to(std::back_inserter(line), "{} {} \033[0m", statusColour(status), status);
  } else {
    fmt::format_to(std::back_inserter(line), "{}", status);
  }
  // Fixed widths keep the columns aligned: milliseconds to three decimals in 12 characters, the
  // address in 15, and the method left-aligned in 7.
  fmt::format_to(std::back_inserter(line), " | {:>12.3f}ms | {:>15} | {:<7} \"{}\"\n", ms, req.remoteAddress,
                 req.method, target);
  logger::Stdout({line.data(), line.size()});
}

void ReportFailure(const std::string& what, const Request& req, bool debug) {
  std::string report = fmt::format("[Recovery] {} handler failed: {}\n", accessTimestamp(), what);
  if (debug) {
    report += fmt::format("{} {}\n", req.method, req.target);
    for (const auto& [name, value] : req.headers.fields()) {
      // Header names match in any case; these two carry credentials, so only an asterisk is
      // written in place of their values.
      bool secret = strcasecmp(name.c_str(), "Authorization") == 0 ||
                    strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0;
      report += fmt::format("{}: {}\n", name, secret ? "*" : value);
    }
  }
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, report.data(), report.size());
}

}  // namespace qm::http
