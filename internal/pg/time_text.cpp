/*
 * Turns the server's date and time text into either a Timestamp or RFC 3339 text. ParseTimeText is
 * the general path: small Take helpers each eat a piece from the front of a view, and whatever is
 * left at the end decides success. AppendPlainTimeAsRFC3339 handles the common fixed layout by
 * position, copying characters without building a Timestamp, and declines the rest.
 */
#include "internal/pg/time_text.h"

namespace api::pg {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal digits at the front of `s` (at least `min_digits`, at most `max_digits`).
bool TakeNumber(std::string_view& s, size_t min_digits, size_t max_digits, int64_t& out) {
  // The view and out change only on success, so a failed read consumes nothing. Callers ask for at
  // most nine digits, which cannot overflow the 64-bit sum.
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
    // Scales the fraction to nanoseconds by the number of digits read: "5" becomes 500000000, and
    // "123456" is multiplied by 10 three times to give 123456000.
    for (size_t digits = before - s.size(); digits < 9; ++digits) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }
  return true;
}

// "±hh", "±hh:mm" or "±hh:mm:ss", as seconds east of UTC.
bool TakeOffset(std::string_view& s, int32_t& offset) {
  // A missing offset is a success that leaves offset as the caller set it.
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return true;
  const int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  int64_t h = 0, m = 0, sec = 0;
  if (!TakeNumber(s, 2, 2, h)) return false;
  if (TakeChar(s, ':') && !TakeNumber(s, 2, 2, m)) return false;
  if (TakeChar(s, ':') && !TakeNumber(s, 2, 2, sec)) return false;
  // The sign covers the whole sum, so "-03:30" gives -(10800 + 1800) = -12600.
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60 + sec));
  return true;
}

// The value of the two digits at s[at], or -1.
int TwoDigits(std::string_view s, size_t at) {
  // The caller must have checked that at + 1 is inside the text.
  if (!IsDigit(s[at]) || !IsDigit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool AppendPlainTimeAsRFC3339(std::string& out, std::string_view s) {
  // "YYYY-MM-DD hh:mm:ss" first.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  const int century = TwoDigits(s, 0), year_in = TwoDigits(s, 2), month = TwoDigits(s, 5),
            day = TwoDigits(s, 8), hour = TwoDigits(s, 11), minute = TwoDigits(s, 14),
            second = TwoDigits(s, 17);
  // TwoDigits reports non-digits as -1, which the lower bounds catch here. Nothing is appended
  // until every check has passed, so a false return leaves out untouched.
  if (century < 0 || year_in < 0 || month < 1 || month > 12 || day < 1 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  const int year = century * 100 + year_in;
  // The month has to be in range by now, because DaysInMonth uses it as an array index.
  if (year < 1 || day > DaysInMonth(year, month)) return false;
  size_t at = 19;
  // The fraction, its trailing zeros dropped.
  size_t fraction_end = at;
  if (at < s.size() && s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && IsDigit(s[end])) ++end;
    // Refuses a bare point and more than nine digits. For ".120000", end is 26 and fraction_end
    // then steps back to 22, so ".12" is copied.
    if (end == at + 1 || end - at - 1 > 9) return false;
    fraction_end = end;
    while (fraction_end > at + 1 && s[fraction_end - 1] == '0') --fraction_end;
    if (fraction_end == at + 1) fraction_end = at;  // all zeros: no fraction
    at = end;
  }
  const size_t fraction_start = 19;
  // The offset: "±hh" or "±hh:mm".
  int offset_hours = 0, offset_minutes = 0;
  char sign = '+';
  if (at < s.size()) {
    sign = s[at];
    if ((sign != '+' && sign != '-') || s.size() - at < 3) return false;
    offset_hours = TwoDigits(s, at + 1);
    at += 3;
    if (at < s.size()) {
      // Exactly ":mm" may follow the hours. Offsets with seconds, or a trailing " BC", are refused
      // here.
      if (s[at] != ':' || s.size() - at != 3) return false;
      offset_minutes = TwoDigits(s, at + 1);
      at += 3;
    }
    if (offset_hours < 0 || offset_minutes < 0 || offset_minutes > 59) return false;
  }
  out.append(s.data(), 10);
  out.push_back('T');
  out.append(s.data() + 11, 8);
  out.append(s.data() + fraction_start, fraction_end - fraction_start);
  // No offset, "+00" and "-00" all come out as Z.
  if (offset_hours == 0 && offset_minutes == 0) {
    out.push_back('Z');
    return true;
  }
  // Minutes are written even when the server left them out: "-03" becomes "-03:00".
  const char offset[] = {sign,
                         static_cast<char>('0' + offset_hours / 10),
                         static_cast<char>('0' + offset_hours % 10),
                         ':',
                         static_cast<char>('0' + offset_minutes / 10),
                         static_cast<char>('0' + offset_minutes % 10)};
  out.append(offset, sizeof offset);
  return true;
}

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
  // The digit after the space tells a clock from the " BC" that may directly follow a date.
  if (s.size() > 1 && s.front() == ' ' && IsDigit(s[1])) {
    s.remove_prefix(1);
    if (!TakeClock(s, wall, nanos) || !TakeOffset(s, offset)) return std::nullopt;
  }
  if (s == " BC") {
    // Maps to astronomical years, so 1 BC becomes 0 and 44 BC becomes -43. The check for year < 1
    // has to come earlier, on the number as printed.
    year = 1 - year;
    s = {};
  }
  // Any unread remainder makes the whole text invalid.
  if (!s.empty()) return std::nullopt;
  wall.year = year;
  wall.month = static_cast<int>(month);
  wall.day = static_cast<int>(day);
  return Timestamp::FromCivil(wall, nanos, offset);
}

}  // namespace api::pg
