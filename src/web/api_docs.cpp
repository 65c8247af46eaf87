#include "web/api_docs.h"

#include <string>
#include <string_view>

#include "web/static_answer.h"

namespace qm::web {
namespace {

constexpr char kDocument[] = "doc.json";

http::Response answer(const FileTree& tree, const http::Request& request, std::string_view name) {
  // Only the files at the top of the tree have names under /docs/.
  const EmbeddedFile* file =
      name.empty() || name.find('/') != std::string_view::npos ? nullptr : tree.Find(name);
  if (name == kDocument) {
    if (file == nullptr) return http::Response::Empty(500);
    http::Response response = FileAnswer(request, file->path, file->content, file->gzipped);
    if (response.status != 416) response.headers.Set("Content-Type", http::kJsonContentType);
    return response;
  }
  if (file == nullptr) return http::Response::Text(404, "Not Found", "text/plain; charset=utf-8");
  return FileAnswer(request, file->path, file->content, file->gzipped);
}

}  // namespace

void AddApiDocs(http::Router& router, FileTree tree) {
  router.Handle("GET", "/docs/*any", [tree](http::Request& request) {
    const std::string rest = request.Param("any");
    return answer(tree, request, std::string_view(rest).substr(rest.starts_with('/') ? 1 : 0));
  });
}

}  // namespace qm::web
