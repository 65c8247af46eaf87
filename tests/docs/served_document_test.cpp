// The built executable serves the API document and its viewer under /docs
// when api.enable_swagger is on, without a token, and the dashboard page
// there when it is off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "e2e/server_process.h"

namespace qm {
namespace {

using namespace e2e;
// Each test starts its own server through startServer and then checks its answers over HTTP on the
// returned port.
class ServedDocumentTest : public ServerProcessTest {
 protected:
  // Starts the server with the switch set; returns its port.
  uint16_t startServer(bool enableSwagger) {
    const uint16_t port = FreePort();
    const std::string config = writeConfig("app.yaml", port);
    // writeConfig writes no api section, so appending one at the end adds api.enable_swagger as a
    // new top-level key; for true the file ends with "api:\n  enable_swagger: true\n".
    writeText(config, readText(config) + "api:\n  enable_swagger: " + (enableSwagger ? "true" : "false") + "\n");
    Child& server = run({kServer, "-c", config});
    EXPECT_TRUE(waitListening(server, port)) << server.Out() << server.Err();
    return port;
  }
};

// The names of the files a page loads from beside it (src and href).
std::vector<std::string> localReferences(const std::string& page) {
  static const std::regex kReference(R"re((?:src|href)="([^":/]+)")re");
  std::vector<std::string> names;
  for (std::sregex_iterator it(page.begin(), page.end(), kReference), end; it != end; ++it)
    names.push_back((*it)[1].str());
  return names;
}

TEST_F(ServedDocumentTest, ServesTheDocumentAndTheViewerWithoutAToken) {
  const uint16_t port = startServer(true);
  // startServer reports its failures with EXPECT and still returns, so this stops the test before
  // requests go to a server that never listened.
  ASSERT_FALSE(HasFailure());

  auto doc = testing::Fetch(port, "GET", "/docs/doc.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->Header("Content-Type"), "application/json; charset=utf-8");
  // The served document must equal the source tree's docs/swagger.json byte for byte.
  EXPECT_EQ(doc->body, readText(QM_SOURCE_DIR "/docs/swagger.json"));
  auto json = nlohmann::json::parse(doc->body, nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json.value("basePath", ""), "/api/v1");
  // json.value returns the default only when the key is absent, so this holds when the document
  // names no host.
  EXPECT_EQ(json.value("host", "none"), "none") << "clients use the host they loaded the document from";

  auto page = testing::Fetch(port, "GET", "/docs/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  // Every file the page loads from beside it must itself be served, so a referenced file that is
  // not served fails inside the loop below.
  const auto files = localReferences(page->body);
  EXPECT_NE(std::ranges::find(files, "swagger-ui-bundle.js"), files.end()) << page->body;
  EXPECT_NE(std::ranges::find(files, "swagger-ui.css"), files.end()) << page->body;
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    // The request accepts gzip, but only the status and a non-empty body are checked, so either
    // encoding passes.
    auto file = testing::Fetch(port, "GET", "/docs/" + name, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_FALSE(file->body.empty());
  }
  auto script = testing::Fetch(port, "GET", "/docs/viewer.js");
  ASSERT_TRUE(script);
  // A relative URL in the viewer resolves to /docs/doc.json beside the page.
  EXPECT_NE(script->body.find(R"(url: "doc.json")"), std::string::npos) << script->body;
  EXPECT_EQ(script->Header("Content-Type"), "text/javascript; charset=utf-8");

  // The folder itself, an unknown name and a source map each get the plain-text 404.
  for (const char* path : {"/docs/", "/docs/unknown", "/docs/swagger-ui.js.map"}) {
    SCOPED_TRACE(path);
    auto missing = testing::Fetch(port, "GET", path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "Not Found");
  }
}

TEST_F(ServedDocumentTest, SwitchedOffTheDashboardAnswersUnderDocs) {
  const uint16_t port = startServer(false);
  ASSERT_FALSE(HasFailure());

  // The root page is fetched first; with the switch off, each /docs path must return this same
  // page.
  const auto dashboard = testing::Fetch(port, "GET", "/");
  ASSERT_TRUE(dashboard);
  for (const char* path : {"/docs/doc.json", "/docs/index.html"}) {
    SCOPED_TRACE(path);
    auto answer = testing::Fetch(port, "GET", path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer->body, dashboard->body);
  }
}

}  // namespace
}  // namespace qm
