/*
 * Changes and compares ASCII letter case and trims text, without regard to the locale, so bytes of
 * non-ASCII characters pass through unchanged.
 */
#include "internal/common/text.h"

#include <algorithm>

namespace api {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view Trim(std::string_view s, std::string_view blanks) {
  const size_t first = s.find_first_not_of(blanks);
  // Text of blanks alone ends here, since substr would throw on npos. The view returned otherwise
  // points into the caller's text.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string LowerFirst(std::string_view message) {
  std::string out(message);
  if (!out.empty()) out[0] = AsciiLower(out[0]);
  return out;
}

}  // namespace api
