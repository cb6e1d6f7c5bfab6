// Header names: canonical spelling and case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace api::http {

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper-case, the
// rest lower-case. A name holding a character that is not a header token character stays as is.
std::string CanonicalHeaderName(std::string_view name);

// Non-empty and made of header token characters only.
bool IsValidHeaderName(std::string_view name);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace api::http
