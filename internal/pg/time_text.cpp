#include "internal/pg/time_text.h"

namespace api::pg {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal digits at the front of `s` (at least `min_digits`, at most `max_digits`).
bool TakeNumber(std::string_view& s, size_t min_digits, size_t max_digits, int64_t& out) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && n < max_digits && IsDigit(s[n])) {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min_digits) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "hh:mm:ss" with an optional fraction of up to nine digits.
bool TakeClock(std::string_view& s, CivilTime& wall, int32_t& nanos) {
  int64_t h = 0, m = 0, sec = 0;
  if (!TakeNumber(s, 2, 2, h) || !TakeChar(s, ':') || !TakeNumber(s, 2, 2, m) ||
      !TakeChar(s, ':') || !TakeNumber(s, 2, 2, sec)) {
    return false;
  }
  if (h > 24 || m > 59 || sec > 60) return false;
  wall.hour = static_cast<int>(h);
  wall.minute = static_cast<int>(m);
  wall.second = static_cast<int>(sec);
  if (TakeChar(s, '.')) {
    const size_t before = s.size();
    int64_t frac = 0;
    if (!TakeNumber(s, 1, 9, frac)) return false;
    for (size_t digits = before - s.size(); digits < 9; ++digits) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }
  return true;
}

// "±hh", "±hh:mm" or "±hh:mm:ss", as seconds east of UTC.
bool TakeOffset(std::string_view& s, int32_t& offset) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return true;
  const int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  int64_t h = 0, m = 0, sec = 0;
  if (!TakeNumber(s, 2, 2, h)) return false;
  if (TakeChar(s, ':') && !TakeNumber(s, 2, 2, m)) return false;
  if (TakeChar(s, ':') && !TakeNumber(s, 2, 2, sec)) return false;
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60 + sec));
  return true;
}

}  // namespace

std::optional<Timestamp> ParseTimeText(std::string_view text) {
  std::string_view s = text;
  CivilTime wall;
  int64_t year = 0, month = 0, day = 0;
  if (!TakeNumber(s, 4, 9, year) || !TakeChar(s, '-') || !TakeNumber(s, 2, 2, month) ||
      !TakeChar(s, '-') || !TakeNumber(s, 2, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1) return std::nullopt;
  int32_t nanos = 0, offset = 0;
  if (s.size() > 1 && s.front() == ' ' && IsDigit(s[1])) {
    s.remove_prefix(1);
    if (!TakeClock(s, wall, nanos) || !TakeOffset(s, offset)) return std::nullopt;
  }
  if (s == " BC") {
    year = 1 - year;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  wall.year = year;
  wall.month = static_cast<int>(month);
  wall.day = static_cast<int>(day);
  return Timestamp::FromCivil(wall, nanos, offset);
}

}  // namespace api::pg
