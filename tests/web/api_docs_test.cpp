/*
 * Checks the documentation routes that AddApiDocs adds in front of the dashboard. Each file in a
 * small embedded tree is served under /docs/ with its content type and no caching headers. The
 * gzip-stored bundle goes out compressed only to clients that accept gzip, and a single byte range
 * gives 206. Any other path under /docs/ gets a plain 404, a tree without doc.json makes only the
 * document answer 500, and with the docs off every /docs path reaches the dashboard page. Each
 * test calls Build before Get.
 */
#include "web/api_docs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/dashboard.h"
#include "web/file_tree.h"
#include "web/gzip.h"
#include "web/router_call.h"

namespace qm::web {
namespace {

// The range test below expects the first ten bytes of this text, so changing its opening changes
// that expectation.
constexpr char kDocument[] = R"({"swagger":"2.0","host":"","basePath":"/api/v1"})";
constexpr char kViewerPage[] = "<!doctype html><title>Quillmarsh API</title>";
constexpr char kDashboardPage[] = "<!doctype html><title>Quillmarsh Dashboard</title>";
constexpr char kBundle[] = "var SwaggerUIBundle;";
// The bundle entry stores this stream together with the plain length (sizeof minus the terminating
// NUL), while every other entry leaves that field empty and is stored plain.
const std::string kBundleGzip = GzipOf(kBundle);

const EmbeddedFile kDocFiles[] = {
    {"doc.json", kDocument, {}},
    {"index.html", kViewerPage, {}},
    {"swagger-ui.css", ".swagger-ui{}", {}},
    {"swagger-ui-bundle.js", kBundleGzip, sizeof kBundle - 1},
    {"viewer.js", "SwaggerUIBundle({});", {}},
    {"favicon-32x32.png", "\x89PNG", {}},
};

// A router as the entry builds it: the documents (when switched on), then
// the dashboard and its answer for unmatched requests.
class ApiDocsTest : public ::testing::Test {
 protected:
  // The dashboard is added in both cases over an empty tree, so only its page and its unmatched
  // answer are in play; tests may pass a smaller docFiles than the default set.
  void Build(bool enabled, std::span<const EmbeddedFile> docFiles = kDocFiles) {
    if (enabled) AddApiDocs(router_, FileTree(docFiles));
    AddDashboard(router_, FileTree({}), kDashboardPage);
  }
  // Goes through CallRouter, which reads a streamed body whole, so even a decompressed file can be
  // compared through answer.body.
  http::Response Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return CallRouter(router_, "GET", path, headers);
  }

  http::Router router_;
};

TEST_F(ApiDocsTest, ServesTheDocumentTheViewerAndItsFiles) {
  Build(true);
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  // The bundle expects kBundle's plain text because no Accept-Encoding is sent, so the stored
  // stream is decompressed; every type except the image's carries charset=utf-8.
  for (const Case& c : {Case{"/docs/doc.json", kDocument, "application/json; charset=utf-8"},
                        Case{"/docs/index.html", kViewerPage, "text/html; charset=utf-8"},
                        Case{"/docs/swagger-ui.css", ".swagger-ui{}", "text/css; charset=utf-8"},
                        Case{"/docs/swagger-ui-bundle.js", "var SwaggerUIBundle;", "text/javascript; charset=utf-8"},
                        Case{"/docs/viewer.js", "SwaggerUIBundle({});", "text/javascript; charset=utf-8"},
                        Case{"/docs/favicon-32x32.png", "\x89PNG", "image/png"}}) {
    SCOPED_TRACE(c.path);
    auto answer = Get(c.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers.Value("Content-Type"), c.type);
    for (const char* header : {"Last-Modified", "ETag", "Cache-Control"}) EXPECT_FALSE(answer.headers.Get(header));
  }
  // Accepting gzip returns the stored stream byte for byte and adds Content-Encoding.
  auto zipped = Get("/docs/swagger-ui-bundle.js", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(zipped.body, kBundleGzip);
  EXPECT_EQ(zipped.headers.Value("Content-Encoding"), "gzip");
  // The range is inclusive: 0-9 is ten bytes, from the opening brace to the quote that closes
  // "swagger", and the 206 keeps the JSON type.
  auto part = Get("/docs/doc.json", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, R"({"swagger")");
  EXPECT_EQ(part.headers.Value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ApiDocsTest, AnythingElseUnderDocsIsNotFound) {
  Build(true);
  // Covers the bare folder, near-misses of real names, a deeper path, a dot-dot segment and a
  // doubled slash that would both clean to doc.json, and a file absent from the tree; none is
  // cleaned or listed here.
  for (const auto& path : {"/docs/", "/docs/unknown", "/docs/index.htm", "/docs/viewer/index.html",
                           "/docs/../docs/doc.json", "/docs//doc.json", "/docs/swagger-ui.js.map"}) {
    SCOPED_TRACE(path);
    auto answer = Get(path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Not Found");
    EXPECT_EQ(answer.headers.Value("Content-Type"), "text/plain; charset=utf-8");
  }
  // /docs without the slash is no document path: the dashboard has it.
  EXPECT_EQ(Get("/docs").body, kDashboardPage);
  // Only GET: other methods fall to the dashboard.
  auto post = CallRouter(router_, "POST", "/docs/doc.json");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, kDashboardPage);
}

// The document route answers 500 with an empty body, while other files in the same tree are still
// served.
TEST_F(ApiDocsTest, AMissingDocumentAnswers500WithoutBody) {
  const EmbeddedFile viewerOnly[] = {{"index.html", kViewerPage, {}}};
  Build(true, viewerOnly);
  auto answer = Get("/docs/doc.json");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(Get("/docs/index.html").status, 200);
}

// With no docs routes, the dashboard's unmatched-request answer gives its HTML page with 200 for
// every one of these paths.
TEST_F(ApiDocsTest, SwitchedOffTheDocsPathsGetTheDashboardPage) {
  Build(false);
  for (const auto& path : {"/docs/doc.json", "/docs/index.html", "/docs/"}) {
    SCOPED_TRACE(path);
    auto answer = Get(path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kDashboardPage);
    EXPECT_EQ(answer.headers.Value("Content-Type"), "text/html; charset=utf-8");
  }
}

}  // namespace
}  // namespace qm::web
