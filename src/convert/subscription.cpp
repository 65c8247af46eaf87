/*
 * Turns a subscription document into proxies. ParseSubscription decodes the body from Base64 when
 * it can, cuts it into trimmed non-empty lines and hands them to ParseLinks. FetchSubscription
 * first gets the body through FetchSubscriptionBody, which sets the time limit, the size limit,
 * redirect following and the optional cancel flag, then parses it.
 */
#include "convert/subscription.h"

#include <fmt/format.h>

#include "common/http_fetch.h"
#include "common/strings.h"
#include "convert/base64.h"
#include "convert/link_parser.h"

namespace qm::convert {

Result<std::vector<Proxy>> ParseSubscription(std::string_view content) {
  // Padded standard Base64 is tried, then unpadded; if neither decodes, the content is read as
  // plain text.
  auto decoded = decodeBase64(content, {Base64::kStd, Base64::kStdRaw});
  std::string_view text = decoded ? std::string_view(*decoded) : content;
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, newline));
    if (!line.empty()) {
      // Checked before adding, so exactly kMaxSubscriptionLinks lines pass and the next one fails;
      // blank lines are not counted.
      if (lines.size() == kMaxSubscriptionLinks)
        return Fail(fmt::format("subscription holds more than {} links", kMaxSubscriptionLinks));
      lines.emplace_back(line);
    }
    // The last line needs no trailing newline.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  return ParseLinks(lines);
}

Result<std::vector<Proxy>> FetchSubscription(const std::string& url) {
  return FetchSubscription(url, kSubscriptionTimeout);
}

Result<std::vector<Proxy>> FetchSubscription(const std::string& url, std::chrono::milliseconds timeout) {
  auto body = FetchSubscriptionBody(url, timeout);
  if (!body) return std::unexpected(std::move(body.error()));
  return ParseSubscription(*body);
}

Result<std::string> FetchSubscriptionBody(const std::string& url, std::chrono::milliseconds timeout,
                                          const std::atomic<bool>* cancel) {
  FetchRequest request;
  request.cancel = cancel;
  request.url = url;
  request.timeout = timeout;
  request.followRedirects = true;
  request.bodyLimit = kSubscriptionBodyLimit;
  auto answer = HttpGet(request);
  if (!answer) {
    Error& failure = answer.error();
    // A transfer that was cut off or went over the body limit gets the "read" wording; every other
    // failure gets "fetch".
    if (failure.Is(ErrorCode::kBrokenOff) || failure.Is(ErrorCode::kTooLarge))
      return Wrap("failed to read subscription body", std::move(failure));
    return Wrap("failed to fetch subscription", std::move(failure));
  }
  // Only 200 counts; any other status, other 2xx codes included, fails after redirects have been
  // followed.
  if (answer->status != 200) return Fail(fmt::format("subscription returned status {}", answer->status));
  return std::move(answer->body);
}

}  // namespace qm::convert
