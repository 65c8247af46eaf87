#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qm {

// An error value: a lower-case message describing what failed, and the error
// that caused it. Text() renders the whole chain as "context: cause: cause".
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  std::string Text() const { return cause ? message + ": " + cause->Text() : message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

inline std::unexpected<Error> Wrap(std::string context, Error cause) {
  return std::unexpected(
      Error{std::move(context), std::make_shared<const Error>(std::move(cause))});
}

// An error from errno, worded like the C library: "open /x: No such file or directory".
Error ErrnoError(std::string_view what, int err);

}  // namespace qm
