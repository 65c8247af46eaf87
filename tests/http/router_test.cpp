/*
 * Tests Router, where routes are registered by method and pattern, directly or under Group
 * prefixes, and Find returns the matched route with its parameters. In a pattern, ":name" takes
 * one non-empty segment and "*name" takes the rest of the path. addRoutes builds a table that
 * includes routes where a literal branch leads nowhere, so matching must go back and try a
 * parameter or a catch-all. Death tests check that patterns which cannot both be routed abort when
 * they are registered.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qm::http {
namespace {

using Params = std::map<std::string, std::string>;

Response ok(Request&) { return Response::Empty(200); }

// A part of the real route table, plus routes that make the matcher go back.
void addRoutes(Router& router) {
  router.Handle("GET", "/", ok);
  // Group prefixes add up, so the routes below start with "/api/v1/mihomo".
  auto mihomo = router.Group("/api/v1").Group("/mihomo");
  mihomo.Handle("GET", "/status", ok);
  mihomo.Handle("GET", "/logs", ok);
  mihomo.Handle("DELETE", "/logs", ok);
  mihomo.Handle("GET", "/api/*path", ok);
  mihomo.Handle("GET", "/configs", ok);
  mihomo.Handle("GET", "/configs/:filename", ok);
  mihomo.Handle("GET", "/configs/:filename/download", ok);
  mihomo.Handle("POST", "/configs", ok);
  mihomo.Handle("POST", "/configs/upload", ok);
  mihomo.Handle("PUT", "/configs/:filename", ok);
  mihomo.Handle("PUT", "/configs/:filename/rename", ok);
  mihomo.Handle("DELETE", "/configs/:filename", ok);
  // These routes share a first segment: "/t/new/view" must leave the literal "new" branch for
  // ":id", and "/q/v/two" must leave ":first" for the catch-all.
  router.Handle("GET", "/t/new/edit", ok);
  router.Handle("GET", "/t/:id/view", ok);
  router.Handle("GET", "/q/:first/one", ok);
  router.Handle("GET", "/q/*rest", ok);
}

TEST(Router, MatchesMethodAndPattern) {
  Router router;
  addRoutes(router);
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: unmatched
    Params params;
  };
  const Case cases[] = {
      {"GET", "/", "/", {}},
      {"GET", "/api/v1/mihomo/status", "/api/v1/mihomo/status", {}},
      {"DELETE", "/api/v1/mihomo/logs", "/api/v1/mihomo/logs", {}},
      {"GET", "/api/v1/mihomo/configs", "/api/v1/mihomo/configs", {}},
      {"GET", "/api/v1/mihomo/configs/a.yaml", "/api/v1/mihomo/configs/:filename", {{"filename", "a.yaml"}}},
      {"GET", "/api/v1/mihomo/configs/a b.yaml/download", "/api/v1/mihomo/configs/:filename/download",
       {{"filename", "a b.yaml"}}},
      {"PUT", "/api/v1/mihomo/configs/x.yaml/rename", "/api/v1/mihomo/configs/:filename/rename",
       {{"filename", "x.yaml"}}},
      // A literal segment wins over a parameter at the same place...
      {"POST", "/api/v1/mihomo/configs/upload", "/api/v1/mihomo/configs/upload", {}},
      // ...but only for its own method.
      {"PUT", "/api/v1/mihomo/configs/upload", "/api/v1/mihomo/configs/:filename", {{"filename", "upload"}}},
      {"GET", "/api/v1/mihomo/configs/upload", "/api/v1/mihomo/configs/:filename", {{"filename", "upload"}}},
      // When the literal branch leads nowhere, the parameter is tried.
      {"GET", "/t/new/edit", "/t/new/edit", {}},
      {"GET", "/t/new/view", "/t/:id/view", {{"id", "new"}}},
      {"GET", "/q/v/one", "/q/:first/one", {{"first", "v"}}},
      {"GET", "/q/v/two", "/q/*rest", {{"rest", "/v/two"}}},  // no "first" left over
      // The catch-all gives the rest with its leading slash.
      {"GET", "/api/v1/mihomo/api/proxies", "/api/v1/mihomo/api/*path", {{"path", "/proxies"}}},
      {"GET", "/api/v1/mihomo/api/version", "/api/v1/mihomo/api/*path", {{"path", "/version"}}},
      {"GET", "/api/v1/mihomo/api/proxies/GLOBAL/delay", "/api/v1/mihomo/api/*path",
       {{"path", "/proxies/GLOBAL/delay"}}},
      {"GET", "/api/v1/mihomo/api/", "/api/v1/mihomo/api/*path", {{"path", "/"}}},
      // No redirects: a trailing slash or other letter case is another path.
      {"GET", "/api/v1/mihomo/configs/", nullptr, {}},
      {"GET", "/api/v1/mihomo/status/", nullptr, {}},
      {"GET", "/api/v1/mihomo/Status", nullptr, {}},
      {"GET", "/API/v1/mihomo/status", nullptr, {}},
      {"GET", "/api/v1/mihomo/api", nullptr, {}},
      // Only the listed methods.
      {"DELETE", "/api/v1/mihomo/status", nullptr, {}},
      {"POST", "/api/v1/mihomo/configs/a.yaml", nullptr, {}},
      {"get", "/api/v1/mihomo/status", nullptr, {}},
      {"OPTIONS", "/api/v1/mihomo/status", nullptr, {}},
      // ":name" is one non-empty segment.
      {"GET", "/api/v1/mihomo/configs//download", nullptr, {}},
      {"DELETE", "/api/v1/mihomo/configs/", nullptr, {}},
      // The decoded path of ".../configs/a%2Fb" has two segments.
      {"GET", "/api/v1/mihomo/configs/a/b", nullptr, {}},
      {"DELETE", "/api/v1/mihomo/configs/a/b", nullptr, {}},
      {"GET", "", nullptr, {}},
      {"GET", "api/v1/mihomo/status", nullptr, {}},
      {"GET", "/nowhere", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto match = router.Find(c.method, c.path);
    if (c.pattern == nullptr) {
      // gtest evaluates the streamed message only when the check fails, so match is dereferenced
      // only when it holds a value.
      EXPECT_FALSE(match.has_value()) << "matched " << match->route->pattern;
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->route->pattern, c.pattern);
    EXPECT_EQ(match->route->method, c.method);
    EXPECT_EQ(match->params, c.params);
  }
}

// A route keeps its Execution option and its handler. A WebSocket route is found under GET and has
// no plain handler. noRoute reports whether a fallback has been set.
TEST(Router, KeepsHandlerExecutionAndNoRoute) {
  Router router;
  int called = 0;
  router.Group("/api").Handle(
      "POST", "/slow",
      [&](Request&) {
        ++called;
        return Response::Empty(202);
      },
      Execution::kBlocking);
  router.HandleWebSocket("/api/stream", [](std::shared_ptr<WebSocketSession>) {});
  EXPECT_FALSE(router.noRoute());
  router.NoRoute([](Request&) { return Response::Empty(404); });
  EXPECT_TRUE(router.noRoute());

  auto slow = router.Find("POST", "/api/slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->route->options.execution, Execution::kBlocking);
  Request request;
  EXPECT_EQ(slow->route->handler(request).status, 202);
  EXPECT_EQ(called, 1);

  auto stream = router.Find("GET", "/api/stream");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->route->webSocket);
  EXPECT_FALSE(stream->route->handler);
}

TEST(Router, SplitsPathIntoSegments) {
  using Segments = std::vector<std::string_view>;
  // A leading slash is required, or there are no segments. "/" gives one empty segment, and each
  // trailing or doubled slash adds an empty one.
  EXPECT_EQ(splitPath("/"), Segments{""});
  EXPECT_EQ(splitPath("/a/b"), (Segments{"a", "b"}));
  EXPECT_EQ(splitPath("/a/b/"), (Segments{"a", "b", ""}));
  EXPECT_EQ(splitPath("/a//b"), (Segments{"a", "", "b"}));
  EXPECT_EQ(splitPath(""), Segments{});
  EXPECT_EQ(splitPath("a/b"), Segments{});
}

}  // namespace
}  // namespace qm::http

namespace qm::http {
namespace {

// Patterns that cannot both be routed are refused in every build, not only
// where assertions are compiled in.
TEST(RouterDeathTest, RefusesPatternsThatCannotBeRouted) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto none = [](Request&) { return Response::Empty(200); };
  // Two parameter names at the same place under the same method abort with a message naming both.
  EXPECT_DEATH(
      {
        Router router;
        router.Handle("GET", "/files/:name", none);
        router.Handle("GET", "/files/:id/meta", none);
      },
      "parameter :id conflicts with :name");
  // A catch-all followed by more segments aborts.
  EXPECT_DEATH(
      {
        Router router;
        router.Handle("GET", "/files/*rest/more", none);
      },
      "a catch-all parameter must come last");
  // The same name at the same place is fine, and so are other methods.
  Router router;
  router.Handle("GET", "/files/:name", none);
  router.Handle("GET", "/files/:name/meta", none);
  // Another method has its own table, so ":id" there does not clash with ":name".
  router.Handle("PUT", "/files/:id", none);
  EXPECT_TRUE(router.Find("GET", "/files/a/meta"));
}

}  // namespace
}  // namespace qm::http
