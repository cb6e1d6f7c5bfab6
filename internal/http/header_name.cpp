/*
 * Spells, checks and compares header names; CanonicalHeaderName changes letters only after
 * IsValidHeaderName has accepted the whole name.
 */
#include "internal/http/header_name.h"

#include <algorithm>
#include <string_view>

#include "internal/common/text.h"

namespace api::http {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '-' || std::string_view("!#$%&'*+.^_`|~").find(c) != std::string_view::npos;
}


}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!IsValidHeaderName(out)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    // The flag carries to the next character: in "x-id" the "-" makes the "i" upper-case, giving
    // "X-Id".
    upper = c == '-';
  }
  return out;
}

bool IsValidHeaderName(std::string_view name) {
  // all_of is true for an empty range, hence the separate test.
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return AsciiEqualFold(a, b);
}

}  // namespace api::http
