// Converting one result column, in the server's text form, into a destination.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/pg/values.h"

namespace api::pg {

// Type OIDs of the built-in types the conversions know by name.
namespace oid {
inline constexpr unsigned kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                          kOid = 26, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042,
                          kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184,
                          kNumeric = 1700;
}

// One column of one row as the result gives it (text format).
struct ColumnValue {
  unsigned type;
  const char* name;  // looked at only when the value does not read
  bool null;
  std::string_view text;
};

// A row on its way into a record: its columns, the destination of each (fields of `record`).
struct RecordRow {
  std::span<const ColumnValue> columns;
  std::span<const Dest> dests;
  void* record;
};

// How a column of `type` that is not NULL stands for the value that ReadColumn would store into
// `dest`:
//   kText  a text destination's value is the column's text as it stands;
//   kTime  a point in time printed as a timestamp (see AppendPlainTimeAsRFC3339 for the texts
//          that can be written out as they stand);
//   kNumber   a float or numeric column into a float destination: still read into the record
//             (callers may use its value), and written as its text with the trailing zeros of
//             its fraction dropped, when that text is plain (PlainNumber);
//   kRead  the column has to be read.
// A NULL column always has to be read, and a kNumber one that is not plain is written from the
// record.
enum class AsIs { kRead, kText, kTime, kNumber };
AsIs HowAsIs(unsigned type, const Dest& dest);

// The part of `text` that JSON writes for the float it reads as, when that is the text itself
// up to the trailing zeros of its fraction ("350.50" -> "350.5", "7.00" -> "7"): a plain decimal
// ("-"?, digits without a leading zero, "." and digits) of at most 15 significant digits (so its
// float prints back as the same digits) from 1e-6 up to below 1e21 (where JSON writes plain
// digits), or zero. Empty otherwise.
std::string_view PlainNumber(std::string_view text);

// Stores `col` into `dest`. On failure the text names the column by `index` (zero-based) and name,
// and quotes the value, unless the column holds a secret (IsSecretColumn), whose value is never
// shown: `cannot read column "password" into a signed 64-bit integer: invalid syntax`.
Status ReadColumn(int index, const ColumnValue& col, const Dest& dest);

// Reads a row: exactly one destination per column, converted in order; the first failure wins.
Status ReadColumns(std::span<const ColumnValue> row, std::span<const Dest> dests);

}  // namespace api::pg
