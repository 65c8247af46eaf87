#pragma once

#include "http/router.h"
#include "web/file_tree.h"

namespace qm::web {

// Adds GET /docs/*any: the API document at /docs/doc.json, the viewer page
// at /docs/index.html and the viewer's files beside it, each from the tree;
// any other path under /docs/ (the folder itself too) answers 404 "Not
// Found". A tree without the document answers 500 for it. The routes need
// no token: the document holds nothing secret. The tree's data must outlive
// the router.
void AddApiDocs(http::Router& router, FileTree tree);

}  // namespace qm::web
