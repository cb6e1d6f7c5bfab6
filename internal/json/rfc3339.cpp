/*
 * Turns timestamp text into a Timestamp in one left-to-right pass with a cursor that never moves
 * back. A step either consumes its characters or stops the read with a short phrase, which
 * ParseRFC3339 joins to the quoted text in a kBadInput error. Each field's range is checked as
 * soon as it is read, because the day limit needs a month already known to be valid.
 */
#include "internal/json/rfc3339.h"

#include <string>

#include "internal/common/quote.h"

namespace api::json {
namespace {

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed with month - 1, so month must already lie in 1..12; Read rejects others
  // before it asks for the limit.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads the layout from left to right; every step names its part in the failure text.
class TimestampReader {
 public:
  explicit TimestampReader(std::string_view text) : s_(text) {}

  // Returns the failed part, or nullptr on success.
  const char* Read(Timestamp& out) {
    CivilTime wall;
    int year = 0;
    if (!Digits(4, year)) return "bad year";
    wall.year = year;
    if (!Separated('-', wall.month)) return "bad month";
    if (wall.month < 1 || wall.month > 12) return "month out of range";
    if (!Separated('-', wall.day)) return "bad day";
    if (wall.day < 1 || wall.day > DaysIn(wall.month, wall.year)) return "day out of range";
    // Tested ahead of Separated, which would fail too, so that a missing 'T' gets a text of its
    // own.
    if (i_ >= s_.size() || s_[i_] != 'T') return "missing 'T' between date and time";
    if (!Separated('T', wall.hour)) return "bad hour";
    if (wall.hour > 23) return "hour out of range";
    if (!Separated(':', wall.minute)) return "bad minute";
    if (wall.minute > 59) return "minute out of range";
    if (!Separated(':', wall.second)) return "bad second";
    if (wall.second > 59) return "second out of range";
    int32_t nanos = 0;
    if (!Fraction(nanos)) return "bad fraction";
    int32_t offset = 0;
    if (const char* failed = Zone(offset)) return failed;
    if (i_ != s_.size()) return "extra text after the time zone";
    // Written only after the end-of-text check, so a failed read leaves out untouched.
    out = Timestamp::FromCivil(wall, nanos, offset);
    return nullptr;
  }

 private:
  bool IsDigitAt(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  bool Digits(int count, int& value) {
    value = 0;
    for (int k = 0; k < count; ++k, ++i_) {
      if (!IsDigitAt(i_)) return false;
      value = value * 10 + (s_[i_] - '0');
    }
    return true;
  }

  bool Separated(char separator, int& value) {
    if (i_ >= s_.size() || s_[i_] != separator) return false;
    ++i_;
    return Digits(2, value);
  }

  // Any number of digits is taken; those past the nanosecond are dropped.
  bool Fraction(int32_t& nanos) {
    if (i_ >= s_.size() || s_[i_] != '.') return true;
    ++i_;
    if (!IsDigitAt(i_)) return false;
    int32_t scale = 100'000'000;
    // scale falls to 0 after nine digits, so later ones add nothing: ".5" gives 500000000, and the
    // tenth digit of ".1234567891" is multiplied by 0.
    for (; IsDigitAt(i_); ++i_, scale /= 10) nanos += (s_[i_] - '0') * scale;
    return true;
  }

  const char* Zone(int32_t& offset) {
    if (i_ >= s_.size()) return "missing time zone";
    if (s_[i_] == 'Z') {
      ++i_;
      return nullptr;
    }
    if (s_[i_] != '+' && s_[i_] != '-') return "bad time zone offset";
    const int sign = s_[i_] == '-' ? -1 : 1;
    ++i_;
    int hours = 0, minutes = 0;
    if (!Digits(2, hours) || !Separated(':', minutes)) return "bad time zone offset";
    if (hours > 23 || minutes > 59) return "time zone offset out of range";
    // The sign covers the minutes as well: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
    offset = sign * (hours * 3600 + minutes * 60);
    return nullptr;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view text) {
  Timestamp t;
  if (const char* failed = TimestampReader(text).Read(t)) {
    return Fail(
        ErrorKind::kBadInput,
        "json: timestamp " + Quote(text) +
            " does not follow the layout \"YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)\": " + failed);
  }
  return t;
}

}  // namespace api::json
