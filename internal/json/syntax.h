// Syntax check of the first JSON value of a body, done before anything is bound.
#pragma once

#include <string_view>

#include "internal/common/error.h"

namespace api::json {

inline constexpr int kMaxDepth = 1000;  // open objects and arrays at once

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value in `body` (leading white space left out), checked to its
// end; what follows it is not looked at. Fails with "EOF" when the body holds only white
// space, "unexpected EOF" when it ends inside the value, "invalid character ..." at the first
// malformed byte, or when objects and arrays nest deeper than kMaxDepth.
Result<std::string_view> FirstValue(std::string_view body);

}  // namespace api::json
