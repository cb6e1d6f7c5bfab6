// A point in time as the service carries it: an instant (seconds and nanoseconds since the Unix
// epoch, UTC) plus the UTC offset it is shown with. The zero value is 0001-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace api {

struct CivilTime {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct Timestamp {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // instant, seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset = 0;              // seconds east of UTC used when showing the instant

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;

  // Builds the instant from a wall-clock time seen at `offset` seconds east of UTC.
  static Timestamp FromCivil(const CivilTime& wall, int32_t nanos, int32_t offset);
  // The wall-clock time of the instant as seen at its offset.
  CivilTime Wall() const;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);

// RFC 3339 with the fraction to the nanosecond, trailing zeros dropped, "Z" for offset zero.
// The caller checks that the wall-clock year lies in 0..9999.
std::string FormatRFC3339(const Timestamp& t);
void AppendRFC3339(std::string& out, const Timestamp& t);
// The same, with the wall-clock time of `t` at its offset already worked out.
void AppendRFC3339(std::string& out, const Timestamp& t, const CivilTime& wall);

// "YYYY/MM/DD<between>hh:mm:ss" in the machine's local time, as console lines are stamped.
std::string LocalTimeStamp(std::time_t t, std::string_view between);

}  // namespace api
