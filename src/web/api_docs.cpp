/*
 * Serves the API document tree under /docs/. The route strips one leading slash from the wildcard
 * and answers only files at the top level of the tree. For doc.json, a missing file gives 500 and
 * a found one gets a JSON content type; any other missing name gives 404.
 */
#include "web/api_docs.h"

#include <optional>
#include <string>
#include <string_view>

#include "web/static_answer.h"

namespace qm::web {
namespace {

constexpr char kDocument[] = "doc.json";

std::optional<http::Response> answer(const FileTree& tree, const http::Request& request, std::string_view name,
                                     Place place) {
  // Only the files at the top of the tree have names under /docs/.
  const EmbeddedFile* file =
      name.empty() || name.find('/') != std::string_view::npos ? nullptr : tree.Find(name);
  if (name == kDocument) {
    if (file == nullptr) return http::Response::Empty(500);
    auto response = FileAnswer(request, *file, place);
    // The content type is overridden only on 200 or 206, so a 416 keeps its plain-text type.
    if (response && (response->status == 200 || response->status == 206))
      response->headers.Set("Content-Type", http::kJsonContentType);
    return response;
  }
  if (file == nullptr) return http::Response::Text(404, "Not Found", "text/plain; charset=utf-8");
  return FileAnswer(request, *file, place);
}

}  // namespace

void AddApiDocs(http::Router& router, FileTree tree) {
  HandleFileRoute(router, "/docs/*any", [tree](const http::Request& request, Place place) {
    const std::string rest = request.Param("any");
    // "/docs/doc.json" yields the parameter "/doc.json" and then the name "doc.json".
    return answer(tree, request, std::string_view(rest).substr(rest.starts_with('/') ? 1 : 0), place);
  });
}

}  // namespace qm::web
