#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "convert/proxy.h"

namespace qm::convert {

// One limit over the whole subscription request: connection, redirects,
// headers and body. Providers answer within seconds; a server that does not
// must not hold a worker thread for longer.
inline constexpr std::chrono::seconds kSubscriptionTimeout{30};
// Subscriptions of thousands of links stay below 1 MiB; a body past this
// limit is refused rather than held in memory.
inline constexpr size_t kSubscriptionBodyLimit = 16u << 20;

// Real subscriptions hold hundreds of links. Each parsed record costs far
// more memory than its line, so a document of many tiny lines is refused
// before it can multiply into hundreds of megabytes.
inline constexpr size_t kMaxSubscriptionLinks = 20000;

// A subscription document: Base64 (padded or not, line breaks allowed) or
// plain text, one link per line. Blank lines are skipped; see ParseLinks.
// More than kMaxSubscriptionLinks links fail the whole document.
[[nodiscard]] Result<std::vector<Proxy>> ParseSubscription(std::string_view content);

// Fetches the subscription with one GET (redirects followed) and parses it.
// Blocks for up to kSubscriptionTimeout: call it off the event loop.
[[nodiscard]] Result<std::vector<Proxy>> FetchSubscription(const std::string& url);
// The same with another time limit over the whole request.
[[nodiscard]] Result<std::vector<Proxy>> FetchSubscription(const std::string& url, std::chrono::milliseconds timeout);

// The subscription's body as the server sent it, fetched as FetchSubscription
// does, with its failure texts.
// cancel, when set, ends the transfer early once it turns true.
[[nodiscard]] Result<std::string> FetchSubscriptionBody(const std::string& url, std::chrono::milliseconds timeout,
                                                       const std::atomic<bool>* cancel = nullptr);

}  // namespace qm::convert
