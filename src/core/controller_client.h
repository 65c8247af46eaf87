#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

// An asynchronous HTTP/1.1 client for the core's controller API: one GET per
// connection, on the executor of the caller. Only "http" URLs are served; the
// core's controller listens on plain HTTP.
namespace qm::core {

// The largest piece of a streamed body handed out at once.
inline constexpr size_t kControllerChunkLimit = 4096;

// A request to the controller, built from mihomo.api_url and an API path.
// Requests carry no body.
struct ControllerRequest {
  std::string method = "GET";
  std::string url;     // as requested, for error texts
  std::string scheme;  // lower case
  std::string host;    // name or address, without brackets
  std::string port;
  std::string target;  // path and query of the request line
  std::string hostHeader;
  std::string authorization;  // "Bearer <secret>", or empty without a secret
};

// Parses apiURL followed by path. Fails only for text that is not a URL
// reference ("parse \"...\": reason"); a missing scheme or one other than
// http fails when the request is sent.
[[nodiscard]] Result<ControllerRequest> MakeControllerRequest(std::string_view apiURL, std::string_view path,
                                                              std::string_view secret);

// A response whose body is read piece by piece, for the endless bodies of
// /traffic and /memory. It owns the connection: destroying it (or abandoning
// a read by cancelling it) ends the request to the core. Used by one
// coroutine at a time, on the executor it was opened with.
class ControllerStream {
 public:
  ControllerStream(ControllerStream&&) noexcept;
  ControllerStream& operator=(ControllerStream&&) noexcept;
  ~ControllerStream();

  // Connects, sends the request and reads the response head. Waits as long
  // as the core takes; the caller decides when to give up.
  static boost::asio::awaitable<Result<ControllerStream>> Open(boost::asio::any_io_executor executor,
                                                               const ControllerRequest& request);

  // The next bytes of the body, at most kControllerChunkLimit and never
  // empty. Fails at the end of the body ("end of body") and on any error.
  boost::asio::awaitable<Result<std::string>> ReadChunk();

  // The response head, known once Open succeeded.
  unsigned Status() const;
  std::string ContentType() const;
  std::string Location() const;  // empty when the answer names none
  // True once the whole body has been read.
  bool Done() const;

 private:
  struct Impl;
  explicit ControllerStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Answers a path of the core's API with the core's status, content type and
// body, for the pass-through. Each segment of path is percent-encoded
// (names such as "HK 01" or flags). Redirects within the controller's own
// origin are followed, at most 10; one to another origin is a read failure,
// so the secret goes nowhere else. The body is held up to bodyLimit; a
// longer one is a read failure.
struct ControllerAnswer {
  unsigned status = 0;
  std::string contentType;
  std::string body;
};
enum class PassThroughFailure { kBadRequest, kConnect, kRead };
struct PassThroughError {
  PassThroughFailure kind;
  Error error;
};
boost::asio::awaitable<std::expected<ControllerAnswer, PassThroughError>> PassThrough(
    boost::asio::any_io_executor executor, std::string_view apiURL, std::string_view path, std::string_view secret,
    size_t bodyLimit);

// The path with each segment percent-encoded; slashes stay.
std::string EncodePathSegments(std::string_view path);

// One GET whose whole body is read; the connection is closed at the end.
// The limit covers everything from the name lookup to the last byte.
boost::asio::awaitable<Result<std::string>> FetchController(boost::asio::any_io_executor executor,
                                                            const ControllerRequest& request,
                                                            std::chrono::milliseconds limit);
// The same for any method, with the whole answer.
boost::asio::awaitable<Result<ControllerAnswer>> CallController(boost::asio::any_io_executor executor,
                                                                const ControllerRequest& request,
                                                                std::chrono::milliseconds limit);

}  // namespace qm::core
