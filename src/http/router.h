#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/message.h"

namespace qm::http {

class WebSocketSession;

using Handler = std::function<Response(Request&)>;
// A handler's quick path: answers on the I/O thread, or answers nothing
// when it would have to wait, and the route's handler runs instead.
using QuickHandler = std::function<std::optional<Response>(Request&)>;
// Runs as a coroutine on the connection's strand: it must not block, and it
// is cancelled (at its next wait) when the client goes away.
using AsyncHandler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Takes over an accepted WebSocket connection; the session lives as long as
// the handler keeps a reference to it.
using WebSocketHandler = std::function<void(std::shared_ptr<WebSocketSession>)>;
// Runs before routing. Returns true to pass the request on; false ends it
// with `response`. Headers a middleware sets on `response` are kept on the
// final answer whatever produces it.
using Middleware = std::function<bool(Request&, Response&)>;

// Where a handler runs: on the I/O thread (it must not block) or on the
// worker pool (it may block: child processes, netlink, outbound requests).
enum class Execution { kInline, kBlocking };

// How a route takes its request.
struct RouteOptions {
  Execution execution = Execution::kInline;
  // Largest body held in memory for the handler; unset: the server's
  // default. A larger body is answered 413 without calling the handler.
  std::optional<uint64_t> bodyLimit = std::nullopt;
  // When set, the body is not held but streamed to a sink made by this
  // factory, with no limit on its size; the handler runs after the sink
  // finished and finds it in `Request::bodySink` (see body.h).
  BodySinkFactory bodySink = nullptr;
  // The pool a blocking handler runs on instead of the server's workers:
  // work that waits on remote servers gets a pool of its own, so it can
  // never hold the threads that other requests need. Owned by the caller.
  boost::asio::thread_pool* pool = nullptr;
  // For a blocking route whose work is usually quick: tried first on the
  // I/O thread, so the common case skips the hop to the worker pool.
  QuickHandler quick = nullptr;
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  WebSocketHandler webSocket;
  RouteOptions options;
  AsyncHandler async;
};

struct Match {
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
};

class RouteGroup;

// Routes by method and path pattern. A pattern segment ":name" matches one
// non-empty segment of the decoded path, "*name" (last only) the rest of the
// path with its leading slash; a literal segment wins over a parameter. There
// are no redirects: a trailing slash or other letter case is simply another
// path. Built before the server starts, then only read, from any thread.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware middleware);
  // Registering a pattern that cannot be routed (a catch-all that is not
  // last, or a parameter whose place another route names differently) is a
  // programming error: it is reported and the process aborts, in every build.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              Execution execution = Execution::kInline) {
    RouteOptions options;
    options.execution = execution;
    Handle(method, pattern, std::move(handler), std::move(options));
  }
  void Handle(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options);
  void HandleWebSocket(std::string_view pattern, WebSocketHandler handler);
  void HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler handler);
  void NoRoute(Handler handler);
  RouteGroup Group(std::string prefix);

  // Prints one line per route added from now on ("debug" mode).
  void SetDebug(bool debug) { debug_ = debug; }

  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  const std::vector<Middleware>& middleware() const { return middleware_; }
  const Handler& noRoute() const { return noRoute_; }

 private:
  struct Node;
  void add(Route route);

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
  std::vector<Middleware> middleware_;
  Handler noRoute_;
  bool debug_ = false;
};

// Registers routes under a common prefix.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              Execution execution = Execution::kInline) {
    router_.Handle(method, prefix_ + std::string(pattern), std::move(handler), execution);
  }
  void Handle(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
    router_.Handle(method, prefix_ + std::string(pattern), std::move(handler), std::move(options));
  }
  void HandleWebSocket(std::string_view pattern, WebSocketHandler handler) {
    router_.HandleWebSocket(prefix_ + std::string(pattern), std::move(handler));
  }
  void HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler handler) {
    router_.HandleAsync(method, prefix_ + std::string(pattern), std::move(handler));
  }
  RouteGroup Group(std::string_view prefix) { return RouteGroup(router_, prefix_ + std::string(prefix)); }

 private:
  Router& router_;
  std::string prefix_;
};

// Splits "/a/b/" into {"a", "b", ""}.
std::vector<std::string_view> splitPath(std::string_view path);

}  // namespace qm::http
