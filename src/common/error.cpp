/*
 * Maps errno values to ErrorCode kinds and builds Error values worded like the C library, carrying
 * both the code and the errno.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace qm {

ErrorCode CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH: return ErrorCode::kNotFound;
    case ETIMEDOUT: return ErrorCode::kTimeout;
    case EEXIST:
    case EBUSY:
    case ENOTEMPTY: return ErrorCode::kConflict;
    case EINVAL: return ErrorCode::kInvalidInput;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return ErrorCode::kUnreachable;
    default: return ErrorCode::kOther;
  }
}

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  // With an empty what, only the strerror text remains, with no leading ": ".
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error{std::move(text), {}, CodeOfErrno(err), err};
}

}  // namespace qm
