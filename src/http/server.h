#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/router.h"

namespace qm::http {

struct ServerOptions {
  int ioThreads = 2;
  // Threads for handlers that may block (core start, netlink, outbound requests).
  int workerThreads = 6;
  // Largest request body held in memory for a handler.
  uint64_t bodyLimit = 16ull << 20;
  // "debug" mode: the failure guard also reports the request.
  bool debug = false;
};

// The HTTP server: an accept loop and one asynchronous task per connection,
// on a few I/O threads; blocking handlers run on a worker pool. Listen, Start,
// WaitForSignal and Shutdown are called from the owning thread only.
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

  // Installs the handling of SIGINT and SIGTERM; from now on they only wake
  // WaitForSignal, and signals after the first are ignored.
  void CatchSignals();
  // Serves on background threads. onFatal runs when accepting fails.
  void Start(std::function<void(const Error&)> onFatal);
  // Blocks until SIGINT or SIGTERM arrives; returns the signal number.
  int WaitForSignal();
  // Stops accepting and waits up to the deadline for requests in progress;
  // connections taken over by WebSocket streams are not waited for.
  [[nodiscard]] Result<> Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
