/*
 * Converts between instants and calendar dates and writes both as text. FromCivil and Wall go
 * through a count of days since 1970, with the offset taken off on the way in and added on the way
 * out. The RFC 3339 writer fills a stack buffer from the wall-clock fields and appends it in one
 * go.
 */
#include "internal/common/timestamp.h"


namespace api {

// Howard Hinnant's days-from-civil algorithm (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, so that the leap day falls at the end: January and February
  // belong to the year before.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  // March 1 is day 0, April 1 day 31, May 1 day 61. For 1970-01-01 this gives 306 in year 1969,
  // and the sum below comes to 719468 - 719468 = 0.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down to the right
  // 400-year era.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Leap days are taken out before dividing by 365. On the era's last day, 146096, the final term
  // keeps the result at 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

Timestamp Timestamp::FromCivil(const CivilTime& wall, int32_t nanos, int32_t offset) {
  const int64_t days = DaysFromCivil(wall.year, wall.month, wall.day);
  const int64_t local = days * 86400 + wall.hour * 3600 + wall.minute * 60 + wall.second;
  // 12:00 seen at offset 3600 is the instant 11:00 UTC.
  return Timestamp{local - offset, nanos, offset};
}

CivilTime Timestamp::Wall() const {
  const int64_t local = seconds + offset;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  // One second before 1970 gives days 0 and rest -1, which becomes day -1 at 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

namespace {

// The two digits of 0..99.
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `v` must lie in 0..99, or the table is read out of its bounds.
char* PutTwo(char* at, int v) {
  at[0] = kTwoDigits[2 * v];
  at[1] = kTwoDigits[2 * v + 1];
  return at + 2;
}

// Writes `v` in `width` digits at least, from `at` on; returns the end.
char* PutDigits(char* at, int64_t v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) *at++ = digits[--n];
  return at;
}

char* PutYear(char* at, int64_t year) {
  if (year < 0) {
    *at++ = '-';
    year = -year;
  }
  // Longer years would index past the two-digit table.
  if (year > 9999) return PutDigits(at, year, 4);
  at = PutTwo(at, static_cast<int>(year / 100));
  return PutTwo(at, static_cast<int>(year % 100));
}

}  // namespace

void AppendRFC3339(std::string& out, const Timestamp& t) { AppendRFC3339(out, t, t.Wall()); }

void AppendRFC3339(std::string& out, const Timestamp& t, const CivilTime& c) {
  char text[64];
  char* at = PutYear(text, c.year);
  *at++ = '-';
  at = PutTwo(at, c.month);
  *at++ = '-';
  at = PutTwo(at, c.day);
  *at++ = 'T';
  at = PutTwo(at, c.hour);
  *at++ = ':';
  at = PutTwo(at, c.minute);
  *at++ = ':';
  at = PutTwo(at, c.second);
  if (t.nanos != 0) {
    int32_t frac = t.nanos;
    int width = 9;
    // 5,000,000 nanoseconds shrinks to 5 with width 3 and is written as .005. The check for zero
    // above is needed, as this loop would not end on it.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *at++ = '.';
    at = PutDigits(at, frac, width);
  }
  if (t.offset == 0) {
    *at++ = 'Z';
  } else {
    // An offset of -19800 gives 330 minutes, written -05:30.
    const int32_t minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    *at++ = t.offset < 0 ? '-' : '+';
    at = minutes / 60 < 100 ? PutTwo(at, minutes / 60) : PutDigits(at, minutes / 60, 2);
    *at++ = ':';
    at = PutTwo(at, minutes % 60);
  }
  out.append(text, static_cast<size_t>(at - text));
}

std::string FormatRFC3339(const Timestamp& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

namespace {

std::string FormatLocalTimeStamp(std::time_t t, std::string_view between) {
  std::tm local{};
  localtime_r(&t, &local);
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  std::string stamp = date;
  stamp.append(between).append(time);
  return stamp;
}

}  // namespace

std::string LocalTimeStamp(std::time_t t, std::string_view between) {
  // Lines come many to a second: the last stamp made on this thread is kept.
  struct Last {
    std::time_t t = -1;
    std::string between;
    std::string stamp;
  };
  // Being per thread, it needs no lock. Both the second and the separator must match for the stamp
  // to be used again.
  thread_local Last last;
  if (last.t == t && last.between == between) return last.stamp;
  last.stamp = FormatLocalTimeStamp(t, between);
  last.t = t;
  last.between = std::string(between);
  return last.stamp;
}

}  // namespace api
