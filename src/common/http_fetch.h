#pragma once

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
  // kTooLarge, or, with truncateBody, ends the transfer there and keeps the
  // first bodyLimit bytes.
  size_t bodyLimit = 0;
  bool truncateBody = false;
};

struct FetchResponse {
  long status = 0;
  std::string contentType;
  std::string body;
};

// What went wrong with a request that did not complete.
enum class FetchFailure {
  kBadRequest,  // the request could not be built
  kConnect,     // no answer: bad or relative URL, no connection, timeout before the header
  kRead,        // the answer's body broke off
  kTooLarge,    // the body is longer than the request's bodyLimit
};

struct FetchError {
  FetchFailure kind;
  Error error;
};

// A blocking HTTP GET through libcurl; call it off the event loop.
[[nodiscard]] std::expected<FetchResponse, FetchError> HttpGet(const FetchRequest& request);

}  // namespace qm
