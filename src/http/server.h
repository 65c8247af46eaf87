#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.h"
#include "http/router.h"
#include "http/websocket.h"

namespace qm::http {

// The pace a body streamed to a sink is held to: each `bytes` of it must
// arrive within `window` of the ones before, so an upload of any size on a
// slow link goes through, and a trickle does not hold the connection.
struct UploadProgress {
  uint64_t bytes = 64 * 1024;
  std::chrono::milliseconds window{30'000};
};

struct ServerOptions {
  int ioThreads = 2;
  // Threads for handlers that may block (core start, netlink, outbound
  // requests), and for body sinks and sources that touch the disk.
  int workerThreads = 6;
  // Largest request body held in memory for a route that names no limit.
  uint64_t bodyLimit = 1024 * 1024;
  // A connection that sends nothing of its next request within this time
  // is closed without an answer; one that has not sent the whole head by
  // then gets 408 and is closed.
  std::chrono::milliseconds headerTimeout{60'000};
  // From its first byte, a request's head and a body held in memory (at
  // most bodyLimit, or the route's limit) must arrive within this time, or
  // the client gets 408 and the connection ends. A streamed body is held
  // to `uploadProgress` instead. Handlers and streams have no time limit.
  std::chrono::milliseconds requestTimeout{30'000};
  UploadProgress uploadProgress = {};
  // Connections one client (by ClientKey) may hold open at once; one more
  // is closed as soon as it is accepted. 0: no limit. A connection that
  // becomes a WebSocket stream no longer counts: streams are long-lived by
  // design, and the middleware decides who may open one.
  size_t connectionsPerClient = 32;
  // Loopback clients (programs on this machine, the owner's SSH tunnel) are
  // counted only when this is set, so the owner's way in stays open.
  bool capLoopback = false;
  WebSocketSession::Limits webSocket = {};
  // "debug" mode: the failure guard also reports the request.
  bool debug = false;
};

// The HTTP server: an accept loop and one asynchronous task per connection,
// on a few I/O threads; blocking handlers run on a worker pool. Middleware
// runs on the request head, before any body is read, so a refused request
// never makes the server hold its body. Listen, Start and Shutdown are
// called from the owning thread only.
class Server {
 public:
  Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" as given: an empty host means every interface, an
  // empty port one chosen by the system.
  [[nodiscard]] Result<> Listen(const std::string& address);
  uint16_t Port() const;
  // The executor of the I/O threads, for timers of other parts of the
  // program; work posted to it must never block.
  boost::asio::any_io_executor Executor();

  // Serves on background threads. onFatal runs when accepting fails.
  void Start(std::function<void(const Error&)> onFatal);
  // Stops accepting connections, and new requests on open ones; requests in
  // progress go on. Safe to call more than once.
  void StopAccepting();
  // Stops accepting and waits up to the deadline for requests in progress;
  // connections taken over by WebSocket streams are not waited for.
  [[nodiscard]] Result<> Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
