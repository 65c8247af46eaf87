#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace qm {

struct FetchRequest {
  std::string url;
  std::vector<std::string> headers;           // "Name: value"
  std::chrono::milliseconds timeout{0};       // 0: no limit
  bool followRedirects = true;
  // Largest body taken in; 0: no limit. A longer body fails the request with
  // ErrorCode::kTooLarge, or, with truncateBody, ends the transfer there and keeps the
  // first bodyLimit bytes.
  size_t bodyLimit = 0;
  bool truncateBody = false;
  // When set, the transfer ends soon after the flag turns true (shutdown).
  const std::atomic<bool>* cancel = nullptr;
};

struct FetchResponse {
  long status = 0;
  std::string contentType;
  std::string body;
};

// A blocking HTTP GET through libcurl; call it off the event loop. A request
// that did not complete fails with the code saying what went wrong:
// kInvalidInput when the request could not be built; kUnreachable when no
// answer came (bad or relative URL, no connection, timeout before the
// header); kBrokenOff when the answer's body broke off; kTooLarge when the
// body is longer than the request's bodyLimit; kBrokenOff or kUnreachable
// when the request was cancelled.
[[nodiscard]] Result<FetchResponse> HttpGet(const FetchRequest& request);

}  // namespace qm
