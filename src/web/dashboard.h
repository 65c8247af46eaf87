#pragma once

#include <string>

#include "common/error.h"
#include "http/router.h"
#include "web/file_tree.h"

namespace qm::web {

// The page shell "index.html" of the tree.
Result<std::string> ReadIndex(const FileTree& tree);

// Adds the dashboard to the router: the page at "/", the tree's files at
// "/assets/*filepath", "/favicon.svg" and "/vite.svg", and the answer for
// unmatched requests (a JSON 404 under /api/, the page everywhere else, so
// the page's own paths survive a reload). The tree's data must outlive the
// router.
void AddDashboard(http::Router& router, FileTree tree, std::string indexPage);

}  // namespace qm::web
