// Errors are values: an operation returns its result or an Error carrying the failure's text and
// its kind. Nothing is thrown across layers. Callers decide by the kind; the text is what goes
// into answers and logs, unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace api {

// What went wrong, as far as a caller may act on it.
enum class ErrorKind {
  kOther,            // anything below does not cover: the service's own faults, settings, files
  kBadInput,         // the caller's data: a body that does not bind, an id that does not parse,
                     // a password or statement parameter that cannot be used
  kUnreachable,      // no database session could be opened (connection string, connect,
                     // authentication, the new session's first statement)
  kPoolExhausted,    // no pooled session could take the statement within the pool's wait
  kStatementFailed,  // the server refused or cancelled the statement; the session goes on
  kConnectionLost,   // the session ended while the statement was in flight
  kBusy,             // the line in front of the password threads was full
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
};

// std::expected that must not be dropped unread. It converts to and from std::expected and takes
// std::unexpected like it. It has no default: `return {};` or a Result declared without a value
// would be a success nobody wrote, so a success is written as its value or Ok().
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = delete;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// The outcome of an operation that has no result: success or an Error.
using Status = Result<void>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{std::move(text), kind});
}
inline std::unexpected<Error> Fail(std::string text) {
  return Fail(ErrorKind::kOther, std::move(text));
}

inline Status Ok() { return Status(std::in_place); }

}  // namespace api
