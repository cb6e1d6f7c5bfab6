/*
 * Turns the text of a row's columns into typed C++ values, or into a failure. ReadColumns pairs
 * columns with destinations by position and hands each pair to ReadColumn, where a ColumnReader
 * settles NULL first and then picks a conversion by the destination's kind. Integers are parsed
 * from the same shown form that failure texts use. HowAsIs and PlainNumber stand beside this path:
 * the first tells from the types alone whether a value needs that reading, the second trims a
 * number's text without converting it. No state is kept between calls.
 */
#include "internal/pg/columns.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "internal/common/quote.h"
#include "internal/pg/time_text.h"

namespace api::pg {
namespace {

std::string_view KindName(const Dest& dest) {
  switch (dest.kind) {
    case Kind::kText: return "text";
    case Kind::kUnsigned: return "an unsigned 64-bit integer";
    case Kind::kSigned: return dest.nullable ? "a nullable signed 64-bit integer"
                                             : "a signed 64-bit integer";
    case Kind::kDouble: return "a 64-bit float";
    case Kind::kTime: return "a point in time";
  }
  return "an unknown kind";
}

// The SQL name of a column type, with its article, as in "a boolean value".
std::string TypeWithArticle(unsigned type) {
  switch (type) {
    case oid::kBool: return "a boolean";
    case oid::kName: return "a name";
    case oid::kInt2: return "a smallint";
    case oid::kInt4: return "an integer";
    case oid::kInt8: return "a bigint";
    case oid::kOid: return "an oid";
    case oid::kText: return "a text";
    case oid::kFloat4: return "a real";
    case oid::kFloat8: return "a double precision";
    case oid::kNumeric: return "a numeric";
    case oid::kBpchar: return "a character";
    case oid::kVarchar: return "a character varying";
    default: return fmt::format("a type {}", type);
  }
}

bool IsTimeType(unsigned type) {
  return type == oid::kDate || type == oid::kTimestamp || type == oid::kTimestamptz;
}

bool IsFloatType(unsigned type) { return type == oid::kFloat4 || type == oid::kFloat8; }

enum class Reason { kSyntax, kRange };

// A float in its shortest form, in exponent form when the exponent is below -4 or 6 and above
// ("1e+06", "1.5e-05"), else in fixed form ("999999", "0.5"). Integer destinations take floats in
// this form, so only whole values from 0 to 999999 read as integers.
std::string ShortFloat(std::string_view server_text) {
  double v = 0;
  const char* const last = server_text.data() + server_text.size();
  // Text that is no finite double, such as "NaN", stays as it came; an integer destination then
  // refuses it for its letters.
  if (std::from_chars(server_text.data(), last, v).ec != std::errc() || !std::isfinite(v)) {
    return std::string(server_text);
  }
  char buf[64];
  const char* sci_end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<size_t>(sci_end - buf));
  const std::string_view exp_text = sci.substr(sci.find('e') + 1);  // "+06", "-05"
  int exponent = 0;
  // from_chars accepts no leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  // 1000000 gives "1e+06", exponent 6, and stays in that form; 250000 gives "2.5e+05", exponent 5,
  // and goes on to be written as "250000".
  if (exponent < -4 || exponent >= 6) return std::string(sci);
  char* fixed_end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, fixed_end);
}

// The column's value as integer destinations and failure texts see it.
std::string ShownValue(const ColumnValue& col) {
  if (col.type == oid::kBool) return col.text == "t" ? "true" : "false";
  if (IsFloatType(col.type)) return ShortFloat(col.text);
  return std::string(col.text);
}

// Converts one value into one destination. It keeps references to both, so it must not outlive
// them; ReadColumn uses it as a temporary.
class ColumnReader {
 public:
  ColumnReader(int index, const ColumnValue& col, const Dest& dest)
      : index_(index), col_(col), dest_(dest) {}

  Status Read() {
    if (col_.null) return ReadNull();
    switch (dest_.kind) {
      case Kind::kText: return ReadText();
      case Kind::kUnsigned: return ReadUnsigned();
      case Kind::kSigned: return ReadSigned();
      case Kind::kDouble: return ReadDouble();
      case Kind::kTime: return ReadTime();
    }
    return Failure("no conversion into this destination");
  }

 private:
  // dest_.ptr is untyped, so T must match the destination's kind: std::string for kText, uint64_t
  // for kUnsigned, int64_t for kSigned, double for kDouble, Timestamp for kTime. The compiler
  // cannot catch a mismatch.
  template <class T>
  T& Target() {
    return *static_cast<T*>(dest_.ptr);
  }

  std::unexpected<Error> Failure(std::string_view reason) const {
    return Fail(fmt::format("database: column {} {}: {}", index_, Quote(col_.name), reason));
  }

  // The value as a failure shows it: quoted, unless the column holds a secret (a kept
  // password), which is named instead.
  std::string Shown(std::string_view value) const {
    if (IsSecretColumn(col_.name)) return fmt::format("column {}", Quote(col_.name));
    return Quote(value);
  }

  std::unexpected<Error> CannotRead(Reason why) const {
    return Failure(fmt::format("cannot read {} into {}: {}", Shown(ShownValue(col_)),
                               KindName(dest_),
                               why == Reason::kSyntax ? "invalid syntax" : "value out of range"));
  }

  // NULL fits only a nullable signed integer, where it becomes 0; the caller can then no longer
  // tell it from a stored 0.
  Status ReadNull() {
    if (dest_.kind == Kind::kSigned && dest_.nullable) {
      Target<int64_t>() = 0;
      return Ok();
    }
    return Failure(fmt::format("NULL cannot be read into {}", KindName(dest_)));
  }

  Status ReadText() {
    if (col_.type == oid::kBool) {
      Target<std::string>() = ShownValue(col_);
      return Ok();
    }
    if (IsTimeType(col_.type)) {
      const auto t = ParseTimeText(col_.text);
      if (!t) {  // infinity and -infinity have no RFC 3339 form; they pass as the server wrote them
        Target<std::string>() = col_.text;
        return Ok();
      }
      const CivilTime wall = t->Wall();
      // RFC 3339 years have exactly four digits, so a year outside 0 to 9999 is a range failure.
      if (wall.year < 0 || wall.year > 9999) return CannotRead(Reason::kRange);
      std::string& out = Target<std::string>();
      out.clear();
      AppendRFC3339(out, *t, wall);
      return Ok();
    }
    Target<std::string>() = col_.text;
    return Ok();
  }

  // Scans the characters before converting, so that a malformed number is a syntax failure even
  // when its digits would also overflow: "99999999999999999999x" is invalid syntax, without the x
  // it is out of range.
  template <class Int>
  Status ParseInteger(std::string_view digits, Int& out) {
    if (digits.empty()) return CannotRead(Reason::kSyntax);
    for (char c : digits.substr(digits.front() == '-' ? 1 : 0)) {
      if (c < '0' || c > '9') return CannotRead(Reason::kSyntax);
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc::result_out_of_range) return CannotRead(Reason::kRange);
    // A lone "-" passes the scan, having nothing after the sign to test, and is refused here.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return CannotRead(Reason::kSyntax);
    }
    return Ok();
  }

  // The text that integers are read from: the column's own, unless the server writes it
  // otherwise than it is shown (booleans, floats).
  static bool ShownAsWritten(const ColumnValue& col) {
    return col.type != oid::kBool && !IsFloatType(col.type);
  }

  // A boolean becomes "true" or "false" and so fails as syntax, a float 42 reads as "42", and a
  // float 0.5 fails on its point. Other types are parsed in place, without a copy.
  template <class Int>
  Status ParseShown(Int& out) {
    if (ShownAsWritten(col_)) return ParseInteger(col_.text, out);
    return ParseInteger(ShownValue(col_), out);
  }

  Status ReadUnsigned() {
    // Only a plain run of digits: no sign, no point, no exponent.
    if (!col_.text.empty() && col_.text.front() == '-') return CannotRead(Reason::kSyntax);
    // Parsed into a local first, so a failure leaves the destination untouched.
    uint64_t v = 0;
    if (auto s = ParseShown(v); !s) return s;
    Target<uint64_t>() = v;
    return Ok();
  }

  Status ReadSigned() {
    int64_t v = 0;
    if (auto s = ParseShown(v); !s) return s;
    Target<int64_t>() = v;
    return Ok();
  }

  Status ReadDouble() {
    // Time columns are refused by type, because the text "infinity", which a timestamp can hold,
    // would otherwise parse as a double.
    if (col_.type == oid::kBool || IsTimeType(col_.type)) return CannotRead(Reason::kSyntax);
    const std::string_view s = col_.text;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return CannotRead(Reason::kRange);
    if (ec != std::errc() || end != s.data() + s.size()) return CannotRead(Reason::kSyntax);
    Target<double>() = v;
    return Ok();
  }

  Status ReadTime() {
    if (!IsTimeType(col_.type)) {
      return Failure(fmt::format("{} value cannot be stored into a point in time",
                                 TypeWithArticle(col_.type)));
    }
    const auto t = ParseTimeText(col_.text);
    // Infinite times fail here, whereas ReadText passes them through as text.
    if (!t) return Failure(fmt::format("cannot read {} into a point in time", Shown(col_.text)));
    Target<Timestamp>() = *t;
    return Ok();
  }

  int index_;
  const ColumnValue& col_;
  const Dest& dest_;
};

}  // namespace

// Looks at the column type and destination only, never at the value, so NULL still has to be
// handled apart. kText covers the types whose text ReadText copies unchanged. A date going into a
// time gets kRead, as does an integer column going into a double.
AsIs HowAsIs(unsigned type, const Dest& dest) {
  if (dest.kind == Kind::kText && type != oid::kBool && !IsTimeType(type)) return AsIs::kText;
  if (dest.kind == Kind::kTime && (type == oid::kTimestamp || type == oid::kTimestamptz)) {
    return AsIs::kTime;
  }
  if (dest.kind == Kind::kDouble && (IsFloatType(type) || type == oid::kNumeric)) {
    return AsIs::kNumber;
  }
  return AsIs::kRead;
}

// Returns a leading part of `text`, so the result lives only as long as `text` does. An empty
// result means the number is not in a form that cutting alone can give, not that it is zero.
// "12.500" gives "12.5" and "12.000" gives "12".
std::string_view PlainNumber(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = text.starts_with('-') ? 1 : 0;
  const size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const size_t int_end = i;
  if (int_end == int_start || int_end - int_start > 21) return {};  // none, or 1e21 and above
  if (text[int_start] == '0' && int_end - int_start > 1) return {};
  size_t frac_end = int_end;  // past the last digit of the fraction that is not a zero
  if (i < text.size()) {
    // Refuses an exponent, as in "5e3", and a point with no digit after it.
    if (text[i++] != '.' || i == text.size()) return {};
    for (; i < text.size(); ++i) {
      if (!is_digit(text[i])) return {};
      if (text[i] != '0') frac_end = i + 1;
    }
  }
  // The significant digits: from the first digit that is not a zero to the last one.
  size_t first = std::string_view::npos, last = 0;
  for (size_t k = int_start; k < frac_end; ++k) {
    if (text[k] == '.' || text[k] == '0') continue;
    if (first == std::string_view::npos) first = k;
    last = k;
  }
  if (first == std::string_view::npos) return text.substr(0, int_end);  // zero: "0", "-0"
  const bool crosses_point = first < int_end && last > int_end;
  // A double preserves any decimal of up to 15 significant digits, so such text can stand for the
  // value. For "120.05" first is 0, last is 5 and the point is crossed: 6 - 1 = 5 digits.
  if (last - first + 1 - (crosses_point ? 1 : 0) > 15) return {};
  // For "0.000001" first is 7 and int_end is 1, so 6 passes; one more zero makes 7 and is refused.
  if (first > int_end && first - int_end > 6) return {};  // below 1e-6
  return text.substr(0, frac_end);
}

Status ReadColumn(int index, const ColumnValue& col, const Dest& dest) {
  return ColumnReader(index, col, dest).Read();
}

// Stops at the first failure, when the destinations before it have already been written; a failed
// row must not be used as a whole.
Status ReadColumns(std::span<const ColumnValue> row, std::span<const Dest> dests) {
  if (row.size() != dests.size()) {
    return Fail(fmt::format("database: the row has {} columns but {} destinations were given",
                            row.size(), dests.size()));
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (auto s = ReadColumn(static_cast<int>(i), row[i], dests[i]); !s) return s;
  }
  return Ok();
}

}  // namespace api::pg
