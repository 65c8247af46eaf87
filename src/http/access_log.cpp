#include "http/access_log.h"

#include <strings.h>
#include <unistd.h>

#include "common/log.h"

namespace qm::http {
namespace {

std::string accessTimestamp() {
  std::string ts = logger::Timestamp();  // "2025/01/31 09:05:07 "
  ts.pop_back();
  return ts.substr(0, 10) + " -" + ts.substr(10);
}

const char* statusColour(int status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

}  // namespace

void WriteAccessLine(int status, std::chrono::steady_clock::duration took, const Request& req) {
  static const bool colour = ::isatty(STDOUT_FILENO) == 1;
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string target = req.target.empty() ? req.path : req.target;
  std::string statusText = colour ? fmt::format("{} {} \033[0m", statusColour(status), status)
                                  : fmt::format("{}", status);
  logger::Stdout(fmt::format("[HTTP] {} | {} | {:>12.3f}ms | {:>15} | {:<7} \"{}\"\n", accessTimestamp(),
                             statusText, ms, req.remoteAddress, req.method, target));
}

void ReportFailure(const std::string& what, const Request& req, bool debug) {
  std::string report = fmt::format("[Recovery] {} handler failed: {}\n", accessTimestamp(), what);
  if (debug) {
    report += fmt::format("{} {}\n", req.method, req.target);
    for (const auto& [name, value] : req.headers.fields()) {
      bool secret = strcasecmp(name.c_str(), "Authorization") == 0 ||
                    strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0;
      report += fmt::format("{}: {}\n", name, secret ? "*" : value);
    }
  }
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, report.data(), report.size());
}

}  // namespace qm::http
