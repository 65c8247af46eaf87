/*
 * Keeps one prefix tree per HTTP method, built from route patterns and walked to match request
 * paths. Handle, HandleWebSocket and HandleAsync each wrap their handler in a Route and pass it to
 * add, which descends the tree one pattern segment at a time. Find splits the request path the
 * same way, and matchFrom searches depth first: literal child, then the parameter child, then a
 * catch-all, backing out of any branch that ends without a route. add changes the trees without
 * locking, so all routes must be registered before lookups begin.
 */
#include "http/router.h"

#include <cstdlib>

#include "common/log.h"

namespace qm::http {

// A node stands for the position reached after some segments. `route` is a pattern ending exactly
// here, and `wildcard` is a catch-all that takes every remaining segment; there is only one
// parameter child, so its name is shared.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Route> wildcard;
  std::string wildcardName;
  std::unique_ptr<Route> route;
};

// Each slash starts a segment, so "/" gives {""} and "/a//b" gives {"a", "", "b"}. A path without
// a leading slash gives nothing, which Find treats as no match.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Router::Router() = default;
Router::~Router() = default;

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    RouteOptions options) {
  add(Route{std::string(method), std::string(pattern), std::move(handler), {}, std::move(options), {}});
}

void Router::HandleWebSocket(std::string_view pattern, WebSocketHandler handler) {
  add(Route{"GET", std::string(pattern), {}, std::move(handler), {}, {}});
}

void Router::HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler handler) {
  add(Route{std::string(method), std::string(pattern), {}, {}, {}, std::move(handler)});
}

namespace {

// A route table that cannot serve what it was given is a programming error
// that a test run must catch; it is checked in every build.
[[noreturn]] void refuseRoute(const Route& route, std::string_view why) {
  logger::Plain(fmt::format("Cannot register route {} {}: {}", route.method, route.pattern, why));
  std::abort();
}

}  // namespace

void Router::NoRoute(Handler handler) { noRoute_ = std::move(handler); }

RouteGroup Router::Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }

void Router::add(Route route) {
  if (debug_) logger::Plain(fmt::format("[HTTP-debug] {:<7} {}", route.method, route.pattern));
  auto& root = trees_[route.method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segments = splitPath(route.pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && seg.front() == '*') {
      // A later catch-all at the same node replaces the earlier one.
      if (i + 1 != segments.size()) refuseRoute(route, "a catch-all parameter must come last");
      node->wildcardName = std::string(seg.substr(1));
      node->wildcard = std::make_unique<Route>(std::move(route));
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      // Only the first parameter registered at this place sets its name.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = std::string(seg.substr(1));
      }
      // Routes sharing a parameter's place must share its name too.
      if (node->paramName != seg.substr(1))
        refuseRoute(route, fmt::format("parameter :{} conflicts with :{}", seg.substr(1), node->paramName));
      node = node->param.get();
      continue;
    }
    // Empty segments are literal "" keys, which is why "/a/" and "/a" are different routes.
    auto& next = node->literal[std::string(seg)];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  // Registering the same method and pattern again replaces the earlier route.
  node->route = std::make_unique<Route>(std::move(route));
}

namespace {

template <class Node>
const Route* matchFrom(const Node& node, std::span<const std::string_view> segments,
                       std::map<std::string, std::string>& params) {
  if (segments.empty()) return node.route.get();
  std::string_view seg = segments.front();
  if (auto it = node.literal.find(seg); it != node.literal.end()) {
    if (const Route* r = matchFrom(*it->second, segments.subspan(1), params)) return r;
  }
  if (node.param && !seg.empty()) {
    // The parameter is recorded only after the deeper match succeeds, so a branch that fails
    // leaves no value behind.
    if (const Route* r = matchFrom(*node.param, segments.subspan(1), params)) {
      params[node.paramName] = std::string(seg);
      return r;
    }
  }
  if (node.wildcard) {
    std::string rest;
    for (auto s : segments) {
      rest += '/';
      rest += s;
    }
    params[node.wildcardName] = std::move(rest);
    return node.wildcard.get();
  }
  return nullptr;
}

}  // namespace

std::optional<Match> Router::Find(std::string_view method, std::string_view path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return std::nullopt;
  auto segments = splitPath(path);
  if (segments.empty()) return std::nullopt;
  Match match;
  match.route = matchFrom(*tree->second, segments, match.params);
  if (!match.route) return std::nullopt;
  return match;
}

}  // namespace qm::http
