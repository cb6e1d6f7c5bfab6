/*
 * Formats a duration by size: below one second as a single number in ns, µs or ms, from there on
 * as hours, minutes and seconds. Fractions come from FixedPoint, which uses integers only, so
 * nothing is rounded.
 */
#include "internal/http/duration.h"

#include <cstdint>

namespace api::http {
namespace {

// `value` read as a number with `digits` decimal places: "1.5", "12", "0.05".
std::string FixedPoint(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string fraction = std::to_string(value % scale);
  // Puts back the leading zeros that to_string drops: 1050 with 3 digits leaves "50", padded to
  // "050", and ends as "1.05".
  fraction.insert(0, static_cast<size_t>(digits) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out = std::to_string(value / scale);
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

std::string BelowOneSecond(uint64_t ns) {
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000'000) return FixedPoint(ns, 3) + "\u00B5s";
  return FixedPoint(ns, 6) + "ms";
}

std::string HoursMinutesSeconds(uint64_t ns) {
  const uint64_t total_seconds = ns / 1000'000'000;
  const uint64_t hours = total_seconds / 3600;
  const uint64_t minutes = total_seconds / 60 % 60;
  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are kept once there are hours: 3600 seconds gives "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + FixedPoint(ns % 60'000'000'000, 9) + "s";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Negating as unsigned also covers the smallest int64_t, whose magnitude has no signed form.
  const uint64_t ns = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  const std::string magnitude = ns < 1000'000'000 ? BelowOneSecond(ns) : HoursMinutesSeconds(ns);
  return negative ? "-" + magnitude : magnitude;
}

}  // namespace api::http
