// Every operation of the API document reaches a handler of the built API:
// a request with a token gets an answer of its own, never the answer for
// unmatched paths nor a refusal of the token.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/api_fixture.h"

namespace qm::testing {
namespace {

constexpr char kUnmatchedAnswer[] = R"({"error":"Not found"})";

// Documented paths whose endpoints are still being built; each comes off this
// list when its routes are registered.
const std::set<std::string> kNotYetServed = {};

struct Operation {
  std::string method;  // upper case
  std::string path;    // as documented, relative to the base path
  std::string target;  // the request target, parameters filled in
};

// The document's operations, with sample values for the path parameters.
std::vector<Operation> documentedOperations(std::string& basePath) {
  std::ifstream file(std::string(QM_SOURCE_DIR) + "/docs/swagger.json");
  auto doc = nlohmann::json::parse(file, nullptr, false);
  std::vector<Operation> operations;
  if (doc.is_discarded()) return operations;
  basePath = doc.value("basePath", "");
  for (const auto& [path, methods] : doc["paths"].items()) {
    std::string target = basePath + path;
    for (const auto& [name, value] : {std::pair{"{dir}", "configs"}, std::pair{"{filename}", "absent.yaml"},
                                      std::pair{"{path}", "version"}, std::pair{"{name}", "absent"}}) {
      for (auto at = target.find(name); at != std::string::npos; at = target.find(name))
        target.replace(at, std::string_view(name).size(), value);
    }
    for (const auto& [method, operation] : methods.items()) {
      std::string upper = method;
      std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      operations.push_back({upper, path, target});
    }
  }
  // Signing out ends the token the others use.
  std::ranges::stable_partition(operations, [](const Operation& o) { return o.path != "/auth/logout"; });
  return operations;
}

using ServedPathsTest = ApiFixture;

TEST_F(ServedPathsTest, EveryDocumentedOperationIsServed) {
  std::string basePath;
  const auto operations = documentedOperations(basePath);
  ASSERT_FALSE(operations.empty()) << "docs/swagger.json is missing or not JSON";
  EXPECT_EQ(basePath, "/api/v1");
  const std::string token = SignIn();
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
  for (const auto& op : operations) {
    SCOPED_TRACE(op.method + " " + op.target);
    const auto match = router_->Find(op.method, op.target);
    const bool registered = match.has_value();
    if (kNotYetServed.contains(op.path)) {
      EXPECT_FALSE(registered) << op.path << " is served now: take it off kNotYetServed";
      continue;
    }
    ASSERT_TRUE(registered) << "no route serves " << op.method << " " << op.path;
    if (match->route->webSocket) {
      TestConnection connection(port_);
      auto answer = WebSocketHandshake(connection, op.target, headers);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 101);
      continue;
    }
    auto answer = Fetch(port_, op.method, op.target,
                        {headers[0], {"Content-Type", "application/json"}}, op.method == "GET" ? "" : "{}");
    ASSERT_TRUE(answer);
    // A refused token is answered with a challenge; a wrong password is not.
    EXPECT_FALSE(answer->status == 401 && answer->Has("WWW-Authenticate")) << answer->body;
    EXPECT_FALSE(answer->status == 404 && answer->body == kUnmatchedAnswer);
  }
}

}  // namespace
}  // namespace qm::testing
