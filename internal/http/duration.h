// The time a request took, as the access line shows it.
#pragma once

#include <chrono>
#include <string>

namespace api::http {

// "850ns", "12.5µs", "1.234567ms", "1.5s", "1m5.2s", "1h2m3s"; zero is "0s". Fractions keep
// every significant digit down to the nanosecond and drop trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace api::http
