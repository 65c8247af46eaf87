/*
 * Tests CorsMiddleware, which is built from a function returning CorsOptions and, for each
 * request, adds the Access-Control headers to the response. It returns whether the request goes on
 * to routing. fullCors turns on every optional header, so a case only changes the setting it
 * tests. makeRequest adds an Origin header only when one is given. The tests cover the
 * allowed-origin table, headers left out for empty settings, OPTIONS handling, the disabled state,
 * reading the settings on every request and replacing headers already set.
 */
#include "http/cors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::http {
namespace {

using Strings = std::vector<std::string>;

// Every optional header on, so a case only says what it changes.
CorsOptions fullCors(Strings origins) {
  CorsOptions c;
  c.enabled = true;
  c.allowedOrigins = std::move(origins);
  c.allowedMethods = {"GET", "POST", "PUT"};
  c.allowedHeaders = {"Content-Type", "Authorization"};
  c.exposeHeaders = {"Content-Length"};
  c.allowCredentials = true;
  c.maxAge = 600;
  return c;
}

Request makeRequest(std::string method, std::optional<std::string> origin) {
  Request r;
  r.method = std::move(method);
  r.path = r.target = "/api/v1/anything";
  if (origin) r.headers.Add("Origin", *origin);
  return r;
}

// "*" echoes a present Origin, even when listed after a miss. Plain "*" is sent only when the list
// is exactly {"*"} and there is no Origin. An empty Origin header counts as none, and matching is
// case-sensitive.
TEST(CorsMiddleware, SetsAllowOriginByTheList) {
  struct Case {
    const char* name;
    Strings origins;
    std::optional<std::string> origin;
    std::optional<std::string> allowOrigin;
  };
  const Case cases[] = {
      {"star echoes the request's origin", {"*"}, "https://a.example", "https://a.example"},
      {"star alone without origin gives star", {"*"}, std::nullopt, "*"},
      {"listed origin", {"https://a.example", "https://b.example"}, "https://b.example", "https://b.example"},
      {"two entries, no origin", {"https://a.example", "https://b.example"}, std::nullopt, std::nullopt},
      {"star among two, no origin", {"https://a.example", "*"}, std::nullopt, std::nullopt},
      {"star after a miss echoes", {"https://a.example", "*"}, "https://c.example", "https://c.example"},
      {"one entry, no origin, no match", {"https://a.example"}, std::nullopt, std::nullopt},
      {"origin not listed", {"https://a.example"}, "https://c.example", std::nullopt},
      {"letter case matters", {"https://A.example"}, "https://a.example", std::nullopt},
      {"empty list", {}, "https://a.example", std::nullopt},
      {"empty origin header is no origin", {"*"}, "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new middleware for each case, built from that case's origin list.
    Middleware cors = CorsMiddleware([&] { return fullCors(c.origins); });
    Request request = makeRequest("GET", c.origin);
    Response response;
    EXPECT_TRUE(cors(request, response)) << "the request is always passed on";
    EXPECT_EQ(response.headers.Get("Access-Control-Allow-Origin"), c.allowOrigin);
    // The other headers do not depend on the origin check.
    EXPECT_EQ(response.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT");
    EXPECT_EQ(response.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(response.headers.Get("Access-Control-Expose-Headers"), "Content-Length");
    EXPECT_EQ(response.headers.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(response.headers.Get("Access-Control-Max-Age"), "600");
    EXPECT_EQ(response.status, 200);
  }
}

// Each case turns off one setting and expects its header to be left out. A max age of zero or
// below sends no Max-Age.
TEST(CorsMiddleware, LeavesOutHeadersOfEmptySettings) {
  struct Case {
    const char* name;
    std::function<void(CorsOptions&)> change;
    const char* absent;
  };
  const Case cases[] = {
      {"max_age 0", [](auto& c) { c.maxAge = 0; }, "Access-Control-Max-Age"},
      {"max_age negative", [](auto& c) { c.maxAge = -1; }, "Access-Control-Max-Age"},
      {"no credentials", [](auto& c) { c.allowCredentials = false; }, "Access-Control-Allow-Credentials"},
      {"no methods", [](auto& c) { c.allowedMethods.clear(); }, "Access-Control-Allow-Methods"},
      {"no headers", [](auto& c) { c.allowedHeaders.clear(); }, "Access-Control-Allow-Headers"},
      {"no exposed headers", [](auto& c) { c.exposeHeaders.clear(); }, "Access-Control-Expose-Headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorsOptions settings = fullCors({"*"});
    c.change(settings);
    Middleware cors = CorsMiddleware([&] { return settings; });
    Request request = makeRequest("GET", "https://a.example");
    Response response;
    EXPECT_TRUE(cors(request, response));
    EXPECT_FALSE(response.headers.Get(c.absent).has_value());
    // All settings on give six headers, so dropping one leaves five.
    EXPECT_EQ(response.headers.fields().size(), 5u);
  }
}

TEST(CorsMiddleware, AnswersOptionsItselfWhenEnabled) {
  Middleware cors = CorsMiddleware([] { return fullCors({"*"}); });
  Request request = makeRequest("OPTIONS", "https://a.example");
  Response response;
  response.body = "left over";
  // An OPTIONS request is answered here with 204 and an empty body, and still gets the CORS
  // headers. The false return stops routing.
  EXPECT_FALSE(cors(request, response)) << "no route and no fallback runs";
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(response.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT");

  // Only the exact method name.
  Request lower = makeRequest("options", std::nullopt);
  Response passed;
  EXPECT_TRUE(cors(lower, passed));
  EXPECT_EQ(passed.status, 200);
}

TEST(CorsMiddleware, DisabledPassesEverythingUnchanged) {
  CorsOptions settings = fullCors({"*"});
  settings.enabled = false;
  Middleware cors = CorsMiddleware([&] { return settings; });
  // When disabled, not even OPTIONS is answered, and no header is added.
  for (const char* method : {"GET", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Request request = makeRequest(method, "https://a.example");
    Response response;
    EXPECT_TRUE(cors(request, response));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.headers.fields().empty());
  }
}

TEST(CorsMiddleware, ReadsTheSettingsOnEveryRequest) {
  CorsOptions settings = fullCors({"https://a.example"});
  // The settings are captured by reference, so the change below is seen by the next request
  // without building the middleware again.
  Middleware cors = CorsMiddleware([&] { return settings; });
  Request request = makeRequest("GET", "https://b.example");
  Response before;
  cors(request, before);
  EXPECT_FALSE(before.headers.Get("Access-Control-Allow-Origin"));

  settings.allowedOrigins.push_back("https://b.example");
  Response after;
  cors(request, after);
  EXPECT_EQ(after.headers.Get("Access-Control-Allow-Origin"), "https://b.example");
}

TEST(CorsMiddleware, ReplacesEarlierValues) {
  Middleware cors = CorsMiddleware([] { return fullCors({"*"}); });
  Request request = makeRequest("GET", "https://a.example");
  Response response;
  // Values already set are replaced rather than added to, even when the name is in another letter
  // case.
  response.headers.Add("access-control-allow-origin", "https://old.example");
  response.headers.Add("Access-Control-Max-Age", "1");
  cors(request, response);
  int origins = 0;
  // Counted without regard to case, since header names match that way.
  for (const auto& [name, value] : response.headers.fields())
    if (strcasecmp(name.c_str(), "Access-Control-Allow-Origin") == 0) ++origins;
  EXPECT_EQ(origins, 1);
  EXPECT_EQ(response.headers.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(response.headers.Get("Access-Control-Max-Age"), "600");
}

}  // namespace
}  // namespace qm::http
