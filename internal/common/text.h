// Small helpers on text: ASCII letter case, trimming, hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace api {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with its ASCII letters in lower (upper) case; other bytes stay as they are.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Whether `a` and `b` are equal once their ASCII letters are in one case.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// `s` without the leading and trailing bytes found in `blanks` (spaces and tabs unless told).
std::string_view Trim(std::string_view s, std::string_view blanks = " \t");

// The value of a hexadecimal digit (either case), or -1 when `c` is none.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A message of the operating system or a library ("Connection refused") as it reads inside one
// of our lines: its first letter in lower case.
std::string LowerFirst(std::string_view message);

}  // namespace api
