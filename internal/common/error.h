// Errors are values: an operation returns its result or an Error carrying the failure's text.
// Nothing is thrown across layers.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace api {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// The outcome of an operation that has no result: success or an Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

inline Status Ok() { return {}; }

}  // namespace api
