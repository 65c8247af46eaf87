#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"

namespace qm::http {

struct Request;

// Takes a request body chunk by chunk, for routes that stream their body
// instead of holding it. The server calls Write for each chunk as it arrives
// and reads the next chunk only after Write returned, then Finish after the
// last one; both run on the worker pool, so they may block on the disk. A
// failure ends the feeding: the handler still runs and finds the error in
// `Request::bodyError`. The sink lives until the request is answered.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Result<> Write(std::span<const char> chunk) = 0;
  virtual Result<> Finish() = 0;
};

// Makes the sink for one request from its head (method, headers, params).
// A failure is handed to the handler in `Request::bodyError`; no body is read.
using BodySinkFactory = std::function<Result<std::unique_ptr<BodySink>>(const Request&)>;

// Produces a response body chunk by chunk, so a large answer is never held
// whole. Read runs on the worker pool and may block on the disk; it fills
// the front of `into` and returns how much it wrote, 0 at the end. A failure
// after the head was sent ends the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length when known (sent as Content-Length); without one the
  // body is sent chunked.
  virtual std::optional<uint64_t> Size() const = 0;
  virtual Result<size_t> Read(std::span<char> into) = 0;
};

}  // namespace qm::http
