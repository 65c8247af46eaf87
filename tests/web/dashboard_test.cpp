/*
 * Tests the dashboard that AddDashboard places on a router, asked directly through CallRouter with
 * no server. Any method and path outside /api/ and the file tree gets the page shell, and paths
 * under /api/ get a JSON 404. Files from the tree go out with their types and no caching headers,
 * paths are cleaned, folders are listed, single byte ranges are honoured, and a gzip-stored file
 * is sent compressed only when the client accepts gzip. ReadIndex is tested on its own for a
 * missing or damaged index.html, and an empty page string is served as it is.
 */
#include "web/dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/file_tree.h"
#include "web/gzip.h"
#include "web/router_call.h"
#include "web/static_answer.h"

namespace qm::web {
namespace {

// The same text is both index.html in the tree and the page passed to AddDashboard, so either
// source yields the expected body.
constexpr char kIndex[] = "<!doctype html><title>Quillmarsh Dashboard</title>";
// This length gives the /25 total and the last index of 24 in every Content-Range below.
constexpr char kScript[] = "console.log('dashboard');";  // 25 bytes
const std::string kScriptGzip = GzipOf(kScript);

// assets/index-abc.js is stored gzip with its plain length; fonts/a.woff2 sits one folder deeper
// so the listing test can show that only direct children appear.
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex, {}},
    {"favicon.svg", "<svg/>", {}},
    {"vite.svg", "<svg>vite</svg>", {}},
    {"assets/index-abc.js", kScriptGzip, sizeof kScript - 1},
    {"assets/index-abc.css", "body{}", {}},
    {"assets/fonts/a.woff2", "font", {}},
};

// The router with the dashboard over the small tree above, asked directly.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override { AddDashboard(router_, FileTree(kFiles), kIndex); }

  http::Response Get(const std::string& method, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return CallRouter(router_, method, path, headers);
  }

  http::Router router_;
};

TEST_F(DashboardTest, ServesThePageAtTheRootAndForEveryPathOutsideTheApi) {
  // /api without its slash, /docs/index.html (no docs routes are added here), /assets without its
  // slash and non-GET methods all get the page.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/manager"}, {"GET", "/logs/anything"}, {"POST", "/anything"},
           {"GET", "/api"}, {"GET", "/docs/index.html"}, {"OPTIONS", "/tools"}, {"GET", "/assets"}}) {
    SCOPED_TRACE(method + " " + path);
    auto answer = Get(method, path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kIndex);
    EXPECT_EQ(answer.headers.Value("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(DashboardTest, AnswersJsonNotFoundUnderTheApi) {
  // Only paths that start with /api/ get the JSON error, including a deep path that ends in a
  // slash.
  for (const auto& path : {"/api/", "/api/v1/nothing", "/api/v1/mihomo/configs/"}) {
    SCOPED_TRACE(path);
    auto answer = Get("GET", path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"Not found"})");
    EXPECT_EQ(answer.headers.Value("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(DashboardTest, ServesFilesWithTheirTypeAndNoCachingHeaders) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // The script expects plain text because no Accept-Encoding is sent; both SVGs get image/svg+xml
  // whatever their content.
  for (const Case& c : {Case{"/assets/index-abc.js", kScript, "text/javascript; charset=utf-8"},
                        Case{"/assets/index-abc.css", "body{}", "text/css; charset=utf-8"},
                        Case{"/favicon.svg", "<svg/>", "image/svg+xml"},
                        Case{"/vite.svg", "<svg>vite</svg>", "image/svg+xml"},
                        Case{"/assets/fonts/a.woff2", "font", "font/woff2"}}) {
    SCOPED_TRACE(c.path);
    auto answer = Get("GET", c.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers.Value("Content-Type"), c.type);
    for (const char* header : {"Last-Modified", "ETag", "Cache-Control", "Expires"})
      EXPECT_FALSE(answer.headers.Get(header)) << header;
  }
}

TEST_F(DashboardTest, MissingFilesAnswerPlainNotFound) {
  // "/assets/../secret" cleans to secret, which is not in the tree, so it misses like the others;
  // this body differs from the docs route's "Not Found".
  for (const auto& path : {"/assets/missing.js", "/assets/index-abc.js/x", "/assets/../secret"}) {
    SCOPED_TRACE(path);
    auto answer = Get("GET", path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found");
  }
}

TEST_F(DashboardTest, CleanedPathsStayInsideTheTree) {
  // "/assets/../index.html" resolves to the page shell inside the tree,
  // never to anything outside it.
  auto answer = Get("GET", "/assets/../index.html");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kIndex);
  EXPECT_EQ(Get("GET", "/assets/./index-abc.js").body, kScript);
  // Traces: in a/../../b the first .. removes a, the second has nothing to remove and is dropped,
  // which leaves b; assets//x/./ loses the doubled slash and the dot but keeps its trailing slash;
  // ../.. drops both segments and gives an empty path.
  EXPECT_EQ(CleanPath("a/../../b"), "b");
  EXPECT_EQ(CleanPath("assets//x/./"), "assets/x/");
  EXPECT_EQ(CleanPath("../.."), "");
}

TEST_F(DashboardTest, ListsAFolder) {
  // Links are relative to the folder, and subfolders carry a trailing slash.
  auto answer = Get("GET", "/assets/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(answer.body.find(R"(<a href="index-abc.js">index-abc.js</a>)"), std::string::npos);
  EXPECT_NE(answer.body.find(R"(<a href="fonts/">fonts/</a>)"), std::string::npos);
  EXPECT_EQ(answer.body.find("a.woff2"), std::string::npos);
  // The folder without its trailing slash still answers 200.
  EXPECT_EQ(Get("GET", "/assets/fonts").status, 200);
}

TEST_F(DashboardTest, HonoursSingleRanges) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* contentRange;
  };
  const std::string script = kScript;
  for (const Case& c : {Case{"bytes=0-6", 206, "console", "bytes 0-6/25"},
                        Case{"bytes=20-", 206, "rd');", "bytes 20-24/25"},
                        Case{"bytes=-2", 206, ");", "bytes 23-24/25"},
                        Case{"bytes=10-1000", 206, script.substr(10), "bytes 10-24/25"},
                        Case{"bytes=25-", 416, "", "bytes */25"},
                        Case{"bytes=-0", 416, "", "bytes */25"},
                        Case{"bytes=0-1,3-4", 200, script, ""},
                        Case{"items=0-1", 200, script, ""},
                        Case{"bytes=5-1", 200, script, ""}}) {
    SCOPED_TRACE(c.range);
    auto answer = Get("GET", "/assets/index-abc.js", {{"Range", c.range}});
    EXPECT_EQ(answer.status, c.status);
    // The body of a 416 is not checked here.
    if (c.status != 416) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(answer.headers.Value("Content-Range"), c.contentRange);
  }
  // Files carry no ETag, so an If-Range tag never matches; the range is dropped and the whole file
  // is sent.
  auto conditional = Get("GET", "/assets/index-abc.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(conditional.status, 200);
  EXPECT_EQ(conditional.body, kScript);
}

TEST_F(DashboardTest, SendsTheCompressedCopyToClientsThatAcceptGzip) {
  struct Case {
    const char* accept;
    bool gzip;
  };
  // Matching gzip ignores case and accepts any nonzero q, even one lower than another coding's;
  // q=0 refuses it.
  for (const Case& c : {Case{"gzip, deflate, br", true}, Case{"GZIP", true}, Case{"br;q=1, gzip;q=0.5", true},
                        Case{"gzip;q=0", false}, Case{"deflate", false}, Case{"", false}}) {
    SCOPED_TRACE(c.accept);
    auto answer = Get("GET", "/assets/index-abc.js", {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.gzip ? kScriptGzip : kScript);
    EXPECT_EQ(answer.headers.Value("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(answer.headers.Value("Content-Type"), "text/javascript; charset=utf-8");
    // Vary is set on both the compressed and the plain answer.
    EXPECT_EQ(answer.headers.Value("Vary"), "Accept-Encoding");
  }
  // A range is cut from the plain bytes.
  auto ranged = Get("GET", "/assets/index-abc.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "console");
}

// The error text names the operation and the file.
TEST(DashboardIndexTest, ReadIndexNamesAMissingShell) {
  const EmbeddedFile files[] = {{"assets/a.js", "x", {}}};
  auto index = ReadIndex(FileTree(files));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Text(), "open index.html: file does not exist");
  EXPECT_EQ(ReadIndex(FileTree(kFiles)).value_or(""), kIndex);
}

// The 2000 spaces make the page compressible; cutting the last four bytes of the stream (the
// recorded length in the gzip trailer) makes ReadIndex fail with the gunzip error prefixed by
// "read index.html".
TEST(DashboardIndexTest, ReadIndexDecompressesAStoredShell) {
  const std::string page = std::string(kIndex) + std::string(2000, ' ');
  const std::string stored = GzipOf(page);
  const EmbeddedFile files[] = {{"index.html", stored, page.size()}};
  EXPECT_EQ(ReadIndex(FileTree(files)).value_or(""), page);
  const std::string cut = stored.substr(0, stored.size() - 4);
  const EmbeddedFile damaged[] = {{"index.html", cut, page.size()}};
  auto index = ReadIndex(FileTree(damaged));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Text(), "read index.html: gzip stream ends early");
}

// Calls noRoute directly: an empty page is still an HTML 200, just with no body.
TEST(DashboardIndexTest, AnEmptyPageStandsInForAMissingShell) {
  http::Router router;
  AddDashboard(router, FileTree(kFiles), "");
  http::Request request;
  request.method = "GET";
  request.path = "/manager";
  auto answer = router.noRoute()(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.headers.Value("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace qm::web
