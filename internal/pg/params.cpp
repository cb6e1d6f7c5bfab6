#include "internal/pg/params.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace api::pg {
namespace {

constexpr uint64_t kFirstRefusedUnsigned = uint64_t{1} << 63;

template <class Int>
std::string Decimal(Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  // Fixed notation of the smallest subnormal needs about 330 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

Result<ParamTexts> ParamTexts::From(std::span<const Param> params) {
  ParamTexts out;
  out.texts_.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (const auto* u = std::get_if<uint64_t>(&p); u && *u >= kFirstRefusedUnsigned) {
      return Fail(fmt::format(
          "database: parameter ${}: unsigned values of 2^63 or more are not supported", i + 1));
    }
    // libpq sends text parameters up to their first NUL; the rest would be lost silently.
    if (const auto* t = std::get_if<std::string_view>(&p);
        t && t->find('\0') != std::string_view::npos) {
      return Fail(fmt::format("database: parameter ${}: text with a NUL character cannot be stored",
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
  out.pointers_.reserve(out.texts_.size());
  for (const auto& t : out.texts_) out.pointers_.push_back(t.c_str());
  return out;
}

}  // namespace api::pg
