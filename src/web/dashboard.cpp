/*
 * Serves the single-page dashboard. The index page, held in memory, answers at "/" and for every
 * unmatched path outside /api/. The tree's files are served through treeAnswer, which cleans the
 * path, answers files through FileAnswer and answers folders with an HTML listing. ReadIndex loads
 * index.html and decompresses it when it is stored gzipped, so AddDashboard can take the page as a
 * plain string.
 */
#include "web/dashboard.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "web/gunzip.h"
#include "web/static_answer.h"

namespace qm::web {
namespace {

constexpr char kHtmlContentType[] = "text/html; charset=utf-8";
constexpr char kApiPrefix[] = "/api/";
constexpr char kIndexFile[] = "index.html";

http::Response notFound() { return http::Response::Text(404, "404 page not found", "text/plain; charset=utf-8"); }

// Entry names go inside an href attribute and into the link text, so all five special characters
// are escaped.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A plain HTML list of a folder's entries.
http::Response folderListing(const FileTree& tree, std::string_view folder) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : tree.List(folder)) {
    const std::string escaped = escapeHtml(name);
    // Sub-folder names keep their trailing "/" from List, so each link opens that folder's
    // listing.
    body += "<a href=\"" + escaped + "\">" + escaped + "</a>\n";
  }
  body += "</pre>\n";
  return http::Response::Text(200, std::move(body), kHtmlContentType);
}

// The answer for a path inside the tree (no leading slash), made at `place`.
std::optional<http::Response> treeAnswer(const FileTree& tree, const http::Request& request, std::string_view requested,
                                         Place place) {
  const std::string path = CleanPath(requested);
  // "/assets/../" becomes "assets/../", which cleans to "" and so gives the root listing.
  if (path.empty() || path.ends_with('/')) {
    if (tree.IsFolder(path)) return folderListing(tree, path);
    return notFound();
  }
  if (const EmbeddedFile* file = tree.Find(path)) return FileAnswer(request, *file, place);
  // A folder named without a trailing slash, such as "assets", still gets a listing.
  if (tree.IsFolder(path)) return folderListing(tree, path);
  return notFound();
}

}  // namespace

Result<std::string> ReadIndex(const FileTree& tree) {
  const EmbeddedFile* index = tree.Find(kIndexFile);
  if (index == nullptr) return Fail("open index.html: file does not exist");
  if (!index->Gzipped()) return std::string(index->data);
  // Gunzip fails unless the output length equals Size().
  auto page = Gunzip(index->data, index->Size());
  if (!page) return Wrap("read index.html", std::move(page.error()));
  return page;
}

void AddDashboard(http::Router& router, FileTree tree, std::string indexPage) {
  // Shared, so the "/" route and the NoRoute handler use one copy of the page.
  auto page = std::make_shared<const std::string>(std::move(indexPage));
  auto answerPage = [page](http::Request&) { return http::Response::Text(200, *page, kHtmlContentType); };
  router.Handle("GET", "/", answerPage);
  HandleFileRoute(router, "/assets/*filepath", [tree](const http::Request& request, Place place) {
    // The parameter is appended to "assets" as it is, and CleanPath then resolves it.
    return treeAnswer(tree, request, "assets" + request.Param("filepath"), place);
  });
  for (const char* file : {"favicon.svg", "vite.svg"}) {
    // Each file points to a string literal with static storage, so capturing the pointer is
    // enough.
    HandleFileRoute(router, std::string("/") + file, [tree, file](const http::Request& request, Place place) {
      return treeAnswer(tree, request, file, place);
    });
  }
  router.NoRoute([answerPage](http::Request& request) {
    // API clients get a JSON 404 instead of the HTML page.
    if (request.path.starts_with(kApiPrefix)) return http::Response::Json(404, nlohmann::json{{"error", "Not found"}});
    return answerPage(request);
  });
}

}  // namespace qm::web
