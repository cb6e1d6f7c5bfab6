#include "internal/json/numbers.h"

#include <charconv>
#include <system_error>

namespace api::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::optional<T> ReadWhole(std::string_view literal) {
  T v{};
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// The power of ten of the literal's first non-zero digit (0 when there is none), with the
// exponent saturated far beyond the double range. Tells an overflow from an underflow.
int64_t LeadingPowerOfTen(std::string_view literal) {
  constexpr int64_t kFar = 1'000'000'000;
  size_t i = literal[0] == '-' ? 1 : 0;
  int64_t integer_digits = 0, power = 0;
  bool found = false;
  for (; i < literal.size() && IsDigit(literal[i]); ++i, ++integer_digits) {
    if (!found && literal[i] != '0') {
      found = true;
      power = -integer_digits;  // made relative to the last integer digit below
    }
  }
  if (found) power += integer_digits - 1;
  if (i < literal.size() && literal[i] == '.') {
    for (int64_t place = -1; ++i < literal.size() && IsDigit(literal[i]); --place) {
      if (!found && literal[i] != '0') {
        found = true;
        power = place;
      }
    }
  }
  if (!found) return 0;
  if (i < literal.size()) {  // at 'e' or 'E'
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '-' || literal[i] == '+') ++i;
    int64_t exponent = 0;
    for (; i < literal.size(); ++i) {
      if (exponent < kFar) exponent = exponent * 10 + (literal[i] - '0');
    }
    power += negative ? -exponent : exponent;
  }
  return power;
}

}  // namespace

std::optional<uint64_t> ReadUnsigned(std::string_view literal) { return ReadWhole<uint64_t>(literal); }

std::optional<int64_t> ReadSigned(std::string_view literal) { return ReadWhole<int64_t>(literal); }

std::optional<double> ReadDouble(std::string_view literal) {
  double v = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, v);
  if (ec == std::errc() && ptr == end) return v;
  if (ec != std::errc::result_out_of_range || LeadingPowerOfTen(literal) >= 0) return std::nullopt;
  return literal[0] == '-' ? -0.0 : 0.0;
}

}  // namespace api::json
