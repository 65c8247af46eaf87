#include "common/error.h"

#include <cstring>

namespace qm {

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error{std::move(text), {}};
}

}  // namespace qm
