/*
 * Turns typed statement parameters into the NUL-terminated texts and the pointer array that libpq
 * takes. From refuses a parameter it cannot pass on faithfully, renders the others by type, and
 * collects the pointers last. Doubles go through FormatDouble, which moves the decimal point by
 * hand.
 */
#include "internal/pg/params.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace api::pg {
namespace {

constexpr uint64_t kFirstRefusedUnsigned = uint64_t{1} << 63;

template <class Int>
std::string Decimal(Int v) {
  // The longest 64-bit value, "-9223372036854775808", has 20 characters, so 24 bytes are enough.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace

// The shortest round-trip digits come from the scientific form; they are then laid out in plain
// decimal notation (the fixed form of std::to_chars would give every digit of the binary value).
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view scientific(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (scientific.starts_with('-')) {
    out = "-";
    scientific.remove_prefix(1);
  }
  const size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = scientific.substr(e + 1);
  // std::from_chars does not accept a leading plus sign, and the scientific form prints one
  // ("1e+21").
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Digits before the decimal point.
  const long point = long{exponent} + 1;
  const long count = static_cast<long>(digits.size());
  // 1.5e-7 has digits "15" and exponent -7, so point is -6: "0.", six zeros, "15".
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    // 1e21 has one digit and point 22, so 21 zeros follow; zero itself ("0e+00") has point 1 and
    // gets none.
    out.append(digits).append(static_cast<size_t>(point - count), '0');
  } else {
    const auto whole = static_cast<size_t>(point);
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
  return out;
}

Result<ParamTexts> ParamTexts::From(std::span<const Param> params) {
  ParamTexts out;
  out.texts_.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // The server's widest integer type is signed, so 2^63 is the first value beyond it.
    if (const auto* u = std::get_if<uint64_t>(&p); u && *u >= kFirstRefusedUnsigned) {
      return Fail(
          ErrorKind::kBadInput,
          fmt::format("database: parameter ${}: unsigned values of 2^63 or more are not supported",
                      i + 1));
    }
    // libpq sends text parameters up to their first NUL; the rest would be lost silently.
    if (const auto* t = std::get_if<std::string_view>(&p);
        t && t->find('\0') != std::string_view::npos) {
      return Fail(ErrorKind::kBadInput,
                  fmt::format("database: parameter ${}: text with a NUL character cannot be stored",
                              i + 1));
    }
    out.texts_.push_back(std::visit(
        [](auto v) -> std::string {
          using T = decltype(v);
          if constexpr (std::is_same_v<T, std::string_view>) return std::string(v);
          else if constexpr (std::is_same_v<T, double>) return FormatDouble(v);
          else return Decimal(v);
        },
        p));
  }
  // Pointers are taken once all texts are in place. A short string keeps its characters inside
  // itself, so moving it to another slot would leave its pointer dangling; moving the whole vector
  // does not move its elements.
  out.pointers_.reserve(out.texts_.size());
  for (const auto& t : out.texts_) out.pointers_.push_back(t.c_str());
  return out;
}

}  // namespace api::pg
