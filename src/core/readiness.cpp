/*
 * Turns an external-controller address into a /version URL, probes that URL with one bounded HTTP
 * GET, and reads the end of the core's log file for an error text. The three functions share no
 * state and may be called in any order.
 */
#include "core/readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/fs.h"
#include "common/http_fetch.h"
#include "common/strings.h"

namespace qm::core {
namespace {

// Enough for the core's last complaint or two, short enough for an error text.
constexpr size_t kTailLines = 5;
// Only the last 1024 bytes are read, so the five lines must fit in them.
constexpr off_t kTailBytes = 1024;
// The controller answers /version with a few dozen bytes.
constexpr size_t kVersionBodyLimit = 4096;

}  // namespace

std::optional<std::string> controllerVersionUrl(std::string_view address) {
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  if (auto slash = address.find('/'); slash != std::string_view::npos) address = address.substr(0, slash);
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  // A port made only of zeros, such as "0" or "000", counts as port 0.
  if (port.empty() || port.find_first_not_of('0') == std::string::npos) return std::nullopt;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return "http://" + host + ":" + port + "/version";
}

bool controllerAnswers(const std::string& url, const std::string& secret, std::chrono::milliseconds limit) {
  // A zero or negative limit becomes 1 ms rather than being passed on as is.
  FetchRequest request{.url = url,
                       .headers = {},
                       .timeout = std::max(limit, std::chrono::milliseconds(1)),
                       .followRedirects = false,
                       .bodyLimit = kVersionBodyLimit,
                       .truncateBody = true};
  if (!secret.empty()) request.headers.push_back("Authorization: Bearer " + secret);
  auto answer = HttpGet(request);
  // Any HTTP status counts, so only a failed connection or a timeout gives false.
  return answer.has_value() && answer->status > 0;
}

std::string outputTail(const std::string& logFile) {
  if (logFile.empty()) return {};
  UniqueFd fd(::open(logFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  // An empty file, or a failed lseek (-1), gives an empty tail.
  if (size <= 0) return {};
  const off_t from = std::max<off_t>(0, size - kTailBytes);
  std::string text(static_cast<size_t>(size - from), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), from);
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  std::string_view rest = TrimSpace(text);
  // Keep whole lines only: drop a line cut by the byte limit.
  if (from > 0) {
    if (auto eol = rest.find('\n'); eol != std::string_view::npos) rest.remove_prefix(eol + 1);
  }
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    const auto eol = rest.rfind('\n');
    lines.push_back(TrimSpace(eol == std::string_view::npos ? rest : rest.substr(eol + 1)));
    if (eol == std::string_view::npos || lines.size() == kTailLines) break;
    rest = rest.substr(0, eol);
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

}  // namespace qm::core
