#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// What kind of failure an error is, for callers that must act on it; the
// message is for people. kOther is "not classified"; callers branch on the
// other kinds, never on the message text.
enum class ErrorCode {
  kOther,
  kNotFound,      // the thing asked for does not exist
  kNotRunning,    // the core is not running
  kTimeout,       // a wait ran out
  kInvalidInput,  // a request or file that cannot be used as it stands
  kConflict,      // the thing exists already, or is busy
  kUnreachable,   // nothing answered: no connection could be made
  kBrokenOff,     // an answer had begun and broke off
  kTooLarge,      // more data than the reader takes
  kRejected,      // a configuration the core's own test refused
  kClosed,        // refused because the server is shutting down
};

// An error value: a lower-case message describing what failed, the error that
// caused it, and a code set where the error was made (with the errno value
// when it came from the C library). Text() renders the whole chain as
// "context: cause: cause".
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  ErrorCode code = ErrorCode::kOther;
  int sysErrno = 0;  // 0 when the error did not come from errno

  std::string Text() const { return cause ? message + ": " + cause->Text() : message; }

  // The code of the outermost error in the chain that set one: a layer may
  // reclassify its cause, otherwise the cause's code shows through.
  ErrorCode Code() const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->code != ErrorCode::kOther) return e->code;
    return ErrorCode::kOther;
  }
  // The code set by the innermost error that set one (where the failure began).
  ErrorCode RootCode() const {
    ErrorCode found = ErrorCode::kOther;
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->code != ErrorCode::kOther) found = e->code;
    return found;
  }
  // The errno value of the innermost error that carries one, or 0.
  int Errno() const {
    int found = 0;
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->sysErrno != 0) found = e->sysErrno;
    return found;
  }
  bool Is(ErrorCode c) const { return Code() == c; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{std::move(message), {}, code});
}

inline std::unexpected<Error> Wrap(std::string context, Error cause) {
  return std::unexpected(
      Error{std::move(context), std::make_shared<const Error>(std::move(cause))});
}

// Wraps cause and gives the whole error a code of its own.
inline std::unexpected<Error> Wrap(ErrorCode code, std::string context, Error cause) {
  return std::unexpected(
      Error{std::move(context), std::make_shared<const Error>(std::move(cause)), code});
}

// The code an errno value stands for: ENOENT is kNotFound, ETIMEDOUT kTimeout,
// EEXIST and EBUSY kConflict, EINVAL kInvalidInput, ECONNREFUSED and the
// unreachable family kUnreachable; the rest kOther.
ErrorCode CodeOfErrno(int err);

// An error from errno, worded like the C library: "open /x: No such file or
// directory". It carries err and the code that err stands for.
Error ErrnoError(std::string_view what, int err);

}  // namespace qm
