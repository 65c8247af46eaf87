// The API document describes every route the server registers under
// /api/v1: the routes are read from the router's own list (its debug lines)
// while the whole API is built, and compared with docs/swagger.json.
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "api/api_fixture.h"

namespace qm::testing {
namespace {

using Operation = std::pair<std::string, std::string>;  // method in lower case, documented path

constexpr std::string_view kBase = "/api/v1";
constexpr std::string_view kDebugTag = "[HTTP-debug] ";

// The document names the three folders of the core's files with one path
// parameter, and route parameters in braces.
std::string documentedPath(std::string_view pattern) {
  std::string path(pattern.substr(kBase.size()));
  for (std::string_view folder : {"/configs", "/proxy-providers", "/rule-providers"}) {
    const std::string prefix = "/mihomo" + std::string(folder);
    if (path == prefix || path.starts_with(prefix + "/")) path = "/mihomo/{dir}" + path.substr(prefix.size());
  }
  std::string out;
  std::istringstream segments(path);
  for (std::string segment; std::getline(segments, segment, '/');) {
    if (segment.empty()) continue;
    if (segment[0] == ':' || segment[0] == '*') segment = "{" + segment.substr(1) + "}";
    out += "/" + segment;
  }
  return out;
}

std::set<Operation> documentedOperations() {
  std::ifstream file(std::string(QM_SOURCE_DIR) + "/docs/swagger.json");
  auto doc = nlohmann::json::parse(file, nullptr, false);
  std::set<Operation> operations;
  if (doc.is_discarded()) return operations;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, operation] : methods.items()) operations.emplace(method, path);
  }
  return operations;
}

class ApiDocumentTest : public ApiFixture {
 protected:
  void AddRoutes(http::Router& router) override {
    router.SetDebug(true);
    ::testing::internal::CaptureStderr();
  }

  // The routes added under /api/v1, from the router's debug lines.
  std::set<Operation> registeredOperations() {
    std::set<Operation> operations;
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);) {
      const auto tag = line.find(kDebugTag);
      if (tag == std::string::npos) continue;
      std::istringstream fields(line.substr(tag + kDebugTag.size()));
      std::string method, pattern;
      fields >> method >> pattern;
      if (!pattern.starts_with(std::string(kBase) + "/")) continue;
      for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      operations.emplace(method, documentedPath(pattern));
    }
    return operations;
  }
};

TEST(ApiDocumentPath, MapsRoutePatternsToDocumentedPaths) {
  struct Case {
    std::string_view pattern, path;
  };
  const Case cases[] = {
      {"/api/v1/mihomo/status", "/mihomo/status"},
      {"/api/v1/mihomo/api/*path", "/mihomo/api/{path}"},
      {"/api/v1/mihomo/configs", "/mihomo/{dir}"},
      {"/api/v1/mihomo/proxy-providers/:filename/rename", "/mihomo/{dir}/{filename}/rename"},
      {"/api/v1/mihomo/rule-providers/upload", "/mihomo/{dir}/upload"},
      {"/api/v1/mihomo/configs-old", "/mihomo/configs-old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(documentedPath(c.pattern), c.path);
  }
}

TEST_F(ApiDocumentTest, DescribesEveryRegisteredRoute) {
  const auto registered = registeredOperations();
  const auto documented = documentedOperations();
  ASSERT_FALSE(documented.empty()) << "docs/swagger.json is missing or not JSON";
  ASSERT_FALSE(registered.empty()) << "no /api/v1 route was seen";
  for (const auto& [method, path] : registered) {
    EXPECT_TRUE(documented.contains({method, path})) << method << " " << path << " is not in docs/swagger.json";
  }
}

}  // namespace
}  // namespace qm::testing
