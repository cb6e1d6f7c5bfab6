/*
 * Checks the text conversions around libpq in both directions without a server: parameters going
 * out, columns and times coming in, and the wording of failures. Most tests walk a table of inputs
 * and expected texts, since callers see those exact texts. Convert carries the column tests: it
 * builds one ColumnValue and one Dest, runs ReadColumn and prints the stored value back as text,
 * so a single table can cover every destination kind. The secret-column test needs the Describe
 * specialization, which is why the namespaces are closed and reopened halfway.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include "internal/pg/columns.h"
#include "internal/pg/errors.h"
#include "internal/pg/params.h"
#include "internal/pg/time_text.h"

namespace api::pg {
namespace {

// Runs parameters through ParamTexts and reads them back through Count and Values, the way libpq
// would see them, so that a wrong pointer shows up as well as a wrong text.
std::vector<std::string> Texts(std::initializer_list<Param> params) {
  // The vector is a temporary that dies at the end of this statement; the result stays valid
  // because From copies every text.
  auto texts = ParamTexts::From(std::vector<Param>(params));
  EXPECT_TRUE(texts.has_value()) << texts.error().text;
  std::vector<std::string> out;
  for (int i = 0; i < texts->Count(); ++i) out.emplace_back(texts->Values()[i]);
  return out;
}

TEST(Params, TextForms) {
  EXPECT_EQ(Texts({std::string_view("ação"), int64_t{-42}, uint64_t{7}, 2.5}),
            (std::vector<std::string>{"ação", "-42", "7", "2.5"}));
  // Both ends of the range that is let through: 2^63 - 1 as unsigned and the lowest signed value,
  // whose text is the longest.
  EXPECT_EQ(Texts({uint64_t{(uint64_t{1} << 63) - 1}, std::numeric_limits<int64_t>::min()}),
            (std::vector<std::string>{"9223372036854775807", "-9223372036854775808"}));
  // With no parameters Values gives a null pointer, so the loop in Texts must not run at all.
  EXPECT_EQ(Texts({}), std::vector<std::string>{});
}

TEST(Params, DoublesAreShortestAndNeverExponential) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {-1.5e-7, "-0.00000015"},
      {123456789.125, "123456789.125"},
      {0, "0"},
      {1e6, "1000000"},
      {1e23, "100000000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.v), c.want) << c.v;
  // The smallest positive double prints as 5e-324, so point is -323 and 323 zeros stand between
  // "0." and the single digit.
  const std::string tiny = FormatDouble(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  // A negative value with two digits: the sign is taken off before the layout, and exponent -310
  // gives 309 zeros.
  EXPECT_EQ(FormatDouble(-2.5e-310), "-0." + std::string(309, '0') + "25");
}

TEST(Params, UnsignedWithHighBitIsRefusedByPosition) {
  // 2^63 is the first value refused. It stands second, so the "$2" in the text proves that
  // positions count from one, as in SQL.
  auto texts = ParamTexts::From(std::vector<Param>{std::string_view("x"), uint64_t{1} << 63});
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error().text,
            "database: parameter $2: unsigned values of 2^63 or more are not supported");
}

TEST(Params, TextWithNulIsRefusedRatherThanCut) {
  using namespace std::string_view_literals;
  // The sv literal carries its length, so the NUL stays inside the text; a plain literal turned
  // into a string_view would end at "a".
  auto texts = ParamTexts::From(std::vector<Param>{int64_t{1}, "a\0b"sv});
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error().text, "database: parameter $2: text with a NUL character cannot be stored");
}

// The years before Christ count through zero: 1 BC is year 0 and 44 BC is year -43. Offsets may
// carry minutes and even seconds, and a minus sign applies to all their parts, so "-03:06:28" is
// -11188 seconds.
TEST(TimeText, ServerForms) {
  const struct {
    const char* text;
    CivilTime wall;
    int32_t nanos, offset;
  } cases[] = {
      {"2024-02-29", {2024, 2, 29, 0, 0, 0}, 0, 0},
      {"2024-02-29 13:14:15", {2024, 2, 29, 13, 14, 15}, 0, 0},
      {"2024-02-29 13:14:15.5", {2024, 2, 29, 13, 14, 15}, 500'000'000, 0},
      {"2024-02-29 13:14:15.000001", {2024, 2, 29, 13, 14, 15}, 1000, 0},
      {"2024-02-29 13:14:15+00", {2024, 2, 29, 13, 14, 15}, 0, 0},
      {"2024-02-29 13:14:15.25-03", {2024, 2, 29, 13, 14, 15}, 250'000'000, -3 * 3600},
      {"2024-02-29 13:14:15+05:30", {2024, 2, 29, 13, 14, 15}, 0, 5 * 3600 + 1800},
      {"1899-12-31 20:53:32-03:06:28", {1899, 12, 31, 20, 53, 32}, 0, -(3 * 3600 + 6 * 60 + 28)},
      {"0001-01-01 BC", {0, 1, 1, 0, 0, 0}, 0, 0},
      {"0044-03-15 12:00:00+00 BC", {-43, 3, 15, 12, 0, 0}, 0, 0},
      {"12345-01-01 00:00:00", {12345, 1, 1, 0, 0, 0}, 0, 0},
  };
  // The expected value is built from numbers by FromCivil, so a mistake in reading the text cannot
  // cancel itself out.
  for (const auto& c : cases) {
    const auto t = ParseTimeText(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, Timestamp::FromCivil(c.wall, c.nanos, c.offset)) << c.text;
  }
  // Near misses as well as plain nonsense: a "T" separator, an hour of one digit, a year of two
  // digits, a month 13 and "BCE" must all be refused rather than read in part.
  for (const char* bad : {"infinity", "-infinity", "", "2024-13-01", "2024-01-01T00:00:00",
                          "2024-01-01 1:00:00", "2024-01-01 BCE", "24-01-01", "hello"}) {
    EXPECT_FALSE(ParseTimeText(bad).has_value()) << bad;
  }
}

// Timestamps the server prints plainly go straight into their RFC 3339 form, which is exactly
// what reading and writing them gives; anything else is left to reading.
TEST(TimeText, PlainFormsGoStraightToRFC3339) {
  const struct {
    const char* text;
    const char* rfc3339;  // nullptr: not taken
  } cases[] = {
      {"2024-02-29 13:14:15", "2024-02-29T13:14:15Z"},
      {"2024-02-29 13:14:15+00", "2024-02-29T13:14:15Z"},
      {"2024-02-29 13:14:15-00", "2024-02-29T13:14:15Z"},
      {"2024-02-29 13:14:15.250-03", "2024-02-29T13:14:15.25-03:00"},
      {"2024-02-29 13:14:15.000+05:30", "2024-02-29T13:14:15+05:30"},
      {"0001-01-01 00:00:00.000001+14", "0001-01-01T00:00:00.000001+14:00"},
      {"9999-12-31 23:59:59.123456789", "9999-12-31T23:59:59.123456789Z"},
      {"2023-02-29 00:00:00", nullptr},            // no such day
      {"2024-04-31 00:00:00", nullptr},
      {"2024-01-01 24:00:00", nullptr},            // the next day's midnight
      {"2024-01-01 23:59:60", nullptr},            // a leap second
      {"2024-01-01 00:00:00.1234567890", nullptr},  // beyond the nanosecond
      {"2024-01-01 00:00:00.", nullptr},
      {"1899-12-31 20:53:32-03:06:28", nullptr},  // an offset with seconds
      {"2024-01-01 00:00:00+05:75", nullptr},
      {"2024-01-01 00:00:00+5", nullptr},
      {"0000-01-01 00:00:00", nullptr},
      {"0044-03-15 12:00:00+00 BC", nullptr},
      {"12345-01-01 00:00:00", nullptr},
      {"2024-02-29", nullptr},
      {"infinity", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // The "x" shows that the function appends: it has to survive in front of a form that is taken,
    // and stand alone after one that is not.
    std::string out = "x";
    const bool taken = AppendPlainTimeAsRFC3339(out, c.text);
    EXPECT_EQ(taken, c.rfc3339 != nullptr) << c.text;
    if (!taken) {
      // A refused text must leave the output untouched, because the caller goes on to write the
      // value another way into the same string.
      EXPECT_EQ(out, "x") << c.text;
      continue;
    }
    EXPECT_EQ(out, std::string("x") + c.rfc3339) << c.text;
    // Each form that is taken is also read and formatted the long way. Both routes must give the
    // same characters, or a value's text would depend on which route served it.
    const auto read = ParseTimeText(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(FormatRFC3339(*read), c.rfc3339) << c.text;
  }
}

// One conversion: a column of `type` holding `text` (nullptr for NULL) into a destination.
struct Conversion {
  unsigned type;
  const char* text;
  Kind kind;
  // Lets NULL through. The destination then ends up at its zero value, which is why the NULL row
  // in Conversions expects "0".
  bool nullable = false;
};

// Reads one column into a local of the requested kind and prints that local, or hands back
// ReadColumn's error unchanged. The time kind is printed in RFC 3339 form and the double through
// FormatDouble, so expected values follow those formats.
Result<std::string> Convert(const Conversion& c) {
  // A string_view must not be built from a null pointer, so NULL comes with an empty text and the
  // flag alone tells it from an empty value.
  const ColumnValue col{c.type, "col", c.text == nullptr, c.text ? c.text : ""};
  std::string s;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  Timestamp t;
  // The kind's numeric value is the index here, so the order of the pointers has to follow the
  // order of the enumerators in Kind. A kind added or moved there needs the same change here, or
  // ReadColumn would write through a pointer of the wrong type.
  void* ptrs[] = {&s, &u, &i, &d, &t};
  const Dest dest{c.kind, ptrs[static_cast<int>(c.kind)], c.nullable};
  // The index 3 has no meaning of its own; it reappears as "column 3" in the texts that Failures
  // expects.
  if (auto st = ReadColumn(3, col, dest); !st) return std::unexpected(st.error());
  switch (c.kind) {
    case Kind::kText: return s;
    case Kind::kUnsigned: return std::to_string(u);
    case Kind::kSigned: return std::to_string(i);
    case Kind::kDouble: return FormatDouble(d);
    case Kind::kTime: return FormatRFC3339(t);
  }
  return "";
}

// A text destination does not always get the column's text: booleans become "true" or "false", and
// dates and timestamps take their RFC 3339 form, while numbers and padded strings stay as they
// are. Integer destinations accept whole numbers from text, numeric and float columns too, with
// leading zeros allowed ("0042" reads as 42).
TEST(Columns, Conversions) {
  using enum Kind;
  const struct {
    Conversion c;
    const char* want;
  } cases[] = {
      {{oid::kText, "olá", kText}, "olá"},
      {{oid::kBpchar, "ab   ", kText}, "ab   "},
      {{oid::kNumeric, "12.50", kText}, "12.50"},
      {{oid::kInt8, "-7", kText}, "-7"},
      {{oid::kBool, "t", kText}, "true"},
      {{oid::kBool, "f", kText}, "false"},
      {{oid::kDate, "2024-05-06", kText}, "2024-05-06T00:00:00Z"},
      {{oid::kTimestamptz, "2024-05-06 07:08:09.12-03", kText}, "2024-05-06T07:08:09.12-03:00"},
      {{oid::kInt4, "0", kUnsigned}, "0"},
      {{oid::kInt8, "9223372036854775807", kUnsigned}, "9223372036854775807"},
      {{oid::kNumeric, "18446744073709551615", kUnsigned}, "18446744073709551615"},
      {{oid::kText, "0042", kUnsigned}, "42"},
      {{oid::kFloat8, "999999", kUnsigned}, "999999"},
      {{oid::kFloat4, "-5", kSigned}, "-5"},
      {{oid::kInt8, "-9223372036854775808", kSigned}, "-9223372036854775808"},
      {{oid::kInt2, "12", kSigned, true}, "12"},
      {{oid::kInt8, nullptr, kSigned, true}, "0"},
      {{oid::kFloat8, "1e+06", kDouble}, "1000000"},
      {{oid::kFloat4, "0.1", kDouble}, "0.1"},
      {{oid::kInt8, "-3", kDouble}, "-3"},
      {{oid::kNumeric, "NaN", kDouble}, "NaN"},
      {{oid::kFloat8, "-Infinity", kDouble}, "-Infinity"},
      {{oid::kText, "2.5", kDouble}, "2.5"},
      {{oid::kTimestamp, "2024-05-06 07:08:09", kTime}, "2024-05-06T07:08:09Z"},
      {{oid::kTimestamptz, "2024-05-06 07:08:09+05:30", kTime}, "2024-05-06T07:08:09+05:30"},
      {{oid::kDate, "0001-01-01 BC", kTime}, "0000-01-01T00:00:00Z"},
  };
  for (const auto& [c, want] : cases) {
    auto got = Convert(c);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, want) << c.text;
  }
}

TEST(Columns, Failures) {
  using enum Kind;
  // Float columns are judged and quoted in a form that switches to an exponent at a million:
  // "1000000" is refused as "1e+06", although 999999 reads well in Conversions. Other types quote
  // their own text, except booleans, which show as "true". Failures also tell bad syntax from a
  // value out of range: 18446744073709551616 is one more than the unsigned maximum. A type that
  // can never give a point in time is refused by its type, without quoting the value.
  const struct {
    Conversion c;
    const char* reason;
  } cases[] = {
      {{oid::kText, nullptr, kText}, "NULL cannot be read into text"},
      {{oid::kInt8, nullptr, kUnsigned}, "NULL cannot be read into an unsigned 64-bit integer"},
      {{oid::kInt8, nullptr, kSigned}, "NULL cannot be read into a signed 64-bit integer"},
      {{oid::kFloat8, nullptr, kDouble}, "NULL cannot be read into a 64-bit float"},
      {{oid::kDate, nullptr, kTime}, "NULL cannot be read into a point in time"},
      {{oid::kInt8, "-1", kUnsigned},
       "cannot read \"-1\" into an unsigned 64-bit integer: invalid syntax"},
      {{oid::kFloat8, "1e+06", kUnsigned},
       "cannot read \"1e+06\" into an unsigned 64-bit integer: invalid syntax"},
      {{oid::kFloat8, "1000000", kUnsigned},
       "cannot read \"1e+06\" into an unsigned 64-bit integer: invalid syntax"},
      {{oid::kFloat4, "1.5e-05", kSigned},
       "cannot read \"1.5e-05\" into a signed 64-bit integer: invalid syntax"},
      {{oid::kFloat8, "1234567.5", kSigned},
       "cannot read \"1.2345675e+06\" into a signed 64-bit integer: invalid syntax"},
      {{oid::kFloat8, "0.5", kUnsigned},
       "cannot read \"0.5\" into an unsigned 64-bit integer: invalid syntax"},
      {{oid::kNumeric, "18446744073709551616", kUnsigned},
       "cannot read \"18446744073709551616\" into an unsigned 64-bit integer: value out of range"},
      {{oid::kBool, "t", kUnsigned},
       "cannot read \"true\" into an unsigned 64-bit integer: invalid syntax"},
      {{oid::kDate, "2024-01-01", kUnsigned},
       "cannot read \"2024-01-01\" into an unsigned 64-bit integer: invalid syntax"},
      {{oid::kText, "+5", kSigned}, "cannot read \"+5\" into a signed 64-bit integer: invalid syntax"},
      {{oid::kNumeric, "9223372036854775808", kSigned},
       "cannot read \"9223372036854775808\" into a signed 64-bit integer: value out of range"},
      {{oid::kText, "abc", kSigned, true},
       "cannot read \"abc\" into a nullable signed 64-bit integer: invalid syntax"},
      {{oid::kText, "1,5", kDouble}, "cannot read \"1,5\" into a 64-bit float: invalid syntax"},
      {{oid::kNumeric, "1e400", kDouble}, "cannot read \"1e400\" into a 64-bit float: value out of range"},
      {{oid::kText, "2024-01-01", kTime}, "a text value cannot be stored into a point in time"},
      {{oid::kInt4, "1", kTime}, "an integer value cannot be stored into a point in time"},
      {{oid::kBool, "t", kTime}, "a boolean value cannot be stored into a point in time"},
      {{oid::kTimestamp, "infinity", kTime}, "cannot read \"infinity\" into a point in time"},
      {{oid::kDate, "-infinity", kTime}, "cannot read \"-infinity\" into a point in time"},
      {{oid::kTimestamp, "10000-01-01 00:00:00", kText},
       "cannot read \"10000-01-01 00:00:00\" into text: value out of range"},
  };
  for (const auto& [c, reason] : cases) {
    auto got = Convert(c);
    ASSERT_FALSE(got.has_value()) << c.text;
    // The whole text is compared, prefix included, so the zero-based index and the quoted column
    // name are checked in every row.
    EXPECT_EQ(got.error().text, std::string("database: column 3 \"col\": ") + reason);
  }
}

// A record whose kept password is marked secret in its description.
struct Account {
  std::string login;
  std::string kept;
};

}  // namespace
}  // namespace api::pg

// A specialization has to stand in a namespace that encloses the template, so api::pg is closed
// above and reopened below. It must also come before the first use of Describe for Account, which
// is in the test that follows.
template <>
struct api::Describe<api::pg::Account> {
  using R = api::pg::Account;
  static constexpr std::string_view kName = "Account";
  // Only the second field carries the secret mark, so "login" serves as the counterexample whose
  // value is still quoted.
  static constexpr std::array kFields = {
      Field<R>{"login", &R::login},
      Field<R>{.member = "kept", .ptr = &R::kept, .input_only = true, .secret = true},
  };
};

namespace api::pg {
namespace {

// A secret column that lands in a destination it does not read into (a table whose columns
// moved) is named in the failure; its value never shows. Other columns still quote theirs.
TEST(Columns, SecretColumnsAreNamedNeverQuoted) {
  // The registration comes first, because the lookups that follow get nothing but a column name.
  ASSERT_TRUE(NoteSecrets<Account>());
  EXPECT_TRUE(IsSecretColumn("kept"));
  EXPECT_FALSE(IsSecretColumn("login"));

  // Not a number in any reading, so the numeric destinations must fail on it, and long enough that
  // finding it in a message could not be chance.
  constexpr std::string_view kHash = "$2b$10$3yHCsecretsecretsecretsecretsecretsecretsecretsec";
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  Timestamp t;
  // The rows take different ways to fail: bad syntax for integers and floats, a number of twenty
  // nines that is out of range, and a timestamp without a finite value. Each has a message of its
  // own in which the value could slip through. The "login" row proves that hiding depends on the
  // column and not on the destination.
  const struct {
    const char* column;
    unsigned type;
    std::string_view text;
    Dest dest;
    const char* want;
  } cases[] = {
      {"kept", oid::kText, kHash, {Kind::kSigned, &i, true},
       "cannot read column \"kept\" into a nullable signed 64-bit integer: invalid syntax"},
      {"kept", oid::kVarchar, kHash, {Kind::kUnsigned, &u},
       "cannot read column \"kept\" into an unsigned 64-bit integer: invalid syntax"},
      {"kept", oid::kText, "99999999999999999999", {Kind::kSigned, &i},
       "cannot read column \"kept\" into a signed 64-bit integer: value out of range"},
      {"kept", oid::kText, kHash, {Kind::kDouble, &d},
       "cannot read column \"kept\" into a 64-bit float: invalid syntax"},
      {"kept", oid::kTimestamp, "infinity", {Kind::kTime, &t},
       "cannot read column \"kept\" into a point in time"},
      {"login", oid::kText, "ana", {Kind::kSigned, &i, true},
       "cannot read \"ana\" into a nullable signed 64-bit integer: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const ColumnValue col{c.type, c.column, false, c.text};
    const Status read = ReadColumn(8, col, c.dest);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text,
              std::string("database: column 8 \"") + c.column + "\": " + c.want);
    // The comparison above already fixes the text; this search still catches a leak if an expected
    // text is edited to include the value.
    if (std::string_view(c.column) == "kept") {
      EXPECT_EQ(read.error().text.find(c.text), std::string::npos);
    }
  }
}

// The texts written into a list as they stand: one plain form per number, and no other.
TEST(Columns, NumbersWrittenAsTheyStand) {
  // The pairs sit on both sides of each limit: 15 significant digits pass and 16 do not, 0.000001
  // passes and 0.0000001 does not, and 999999999999999000000 passes while 1e21 written out does
  // not. Zeros at the end of a whole number do not count as significant, so that 21-digit value
  // has only 15. An empty second text means the number is not plain.
  const std::pair<const char*, const char*> numbers[] = {
      {"350.50", "350.5"}, {"7.00", "7"}, {"-12.25", "-12.25"}, {"0", "0"}, {"-0.0", "-0"},
      {"0.000001", "0.000001"}, {"123456789012345", "123456789012345"},
      {"1234567890.12345", "1234567890.12345"}, {"999999999999999000000", "999999999999999000000"},
      // Not plain, or not written back as the same digits: read and written.
      {"0.0000001", ""}, {"1234567890123456", ""}, {"12345678901234567", ""},
      {"0.1000000000000000055511151231257827", ""}, {"1000000000000000000000", ""},
      {"1e+20", ""}, {"NaN", ""}, {"-Infinity", ""}, {"007", ""}, {"1.", ""}, {".5", ""},
      {"+1", ""}, {"", ""}, {"-", ""}};
  for (const auto& [text, written] : numbers) EXPECT_EQ(PlainNumber(text), written) << text;

}

TEST(Columns, RowNeedsOneDestinationPerColumn) {
  int64_t a = 0, b = 0;
  // The middle column holds text that is no integer, so a row read into signed destinations fails
  // after one success and before the third column.
  const ColumnValue row[] = {{oid::kInt8, "a", false, "1"}, {oid::kText, "b", false, "x"},
                             {oid::kInt8, "c", false, "3"}};
  const Dest two[] = {{Kind::kSigned, &a}, {Kind::kSigned, &b}};
  // The counts are compared before anything is converted: column 1 would fail here too, yet the
  // text speaks only of the counts.
  EXPECT_EQ(ReadColumns(row, two).error().text,
            "database: the row has 3 columns but 2 destinations were given");
  // Columns convert in order and the first failure ends the row.
  const Dest three[] = {{Kind::kSigned, &a}, {Kind::kSigned, &b}, {Kind::kSigned, &b}};
  EXPECT_EQ(ReadColumns(row, three).error().text,
            "database: column 1 \"b\": cannot read \"x\" into a signed 64-bit integer: invalid syntax");
  // The first column was stored before the second one failed, so a failed read leaves its
  // destinations partly filled and callers must not take them as untouched.
  EXPECT_EQ(a, 1);
}

// Each branch of ConnectFailure has a row. The empty port shows the default 5432, "::1" the
// brackets, and a host starting with "/" the socket form. Hint and DETAIL lines are dropped, and
// only the first letter of a system reason is lowered. "fe_sendauth" is neither a server message
// nor a system error, so it goes out under "postgres: " without an address.
TEST(Errors, ConnectFailures) {
  const struct {
    const char* message;
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5999 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       "127.0.0.1", "5999", "connecting over tcp to 127.0.0.1:5999: connection refused"},
      {"connection to server at \"10.1.2.3\", port 5432 failed: Network is unreachable\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       "10.1.2.3", "", "connecting over tcp to 10.1.2.3:5432: network is unreachable"},
      {"connection to server at \"::1\", port 5432 failed: Connection refused\n", "::1", "5432",
       "connecting over tcp to [::1]:5432: connection refused"},
      {"could not translate host name \"nohost.invalid\" to address: Name or service not known\n",
       "nohost.invalid", "5432", "connecting over tcp to nohost.invalid:5432: no such host"},
      {"could not translate host name \"db\" to address: Temporary failure in name resolution\n",
       "db", "5432", "connecting over tcp to db:5432: temporary failure in name resolution"},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication "
       "failed for user \"app\"\n",
       "127.0.0.1", "5432", "postgres: password authentication failed for user \"app\""},
      {"connection to server at \"h\" (10.0.0.1), port 5432 failed: FATAL:  sorry, too many "
       "clients already\nDETAIL:  x\n",
       "h", "5432", "postgres: sorry, too many clients already"},
      {"connection to server at \"h\", port 5432 failed: fe_sendauth: no password supplied\n", "h",
       "5432", "postgres: fe_sendauth: no password supplied"},
      {"connection to server on socket \"/run/pg/.s.PGSQL.5432\" failed: No such file or "
       "directory\n",
       "/run/pg", "5432", "connecting over unix to /run/pg/.s.PGSQL.5432: no such file or directory"},
      {"invalid integer value \"user=x\" for connection option \"port\"\n", "h", "",
       "postgres: invalid integer value \"user=x\" for connection option \"port\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectFailure(c.message, c.host, c.port), c.want);
}

TEST(Errors, ServerMessageInAReport) {
  // The severity line wins and the line after it is ignored.
  EXPECT_EQ(ServerMessageIn("FATAL:  terminating connection due to administrator command\n"
                            "server closed the connection unexpectedly\n"),
            "terminating connection due to administrator command");
  // The statement position goes only when digits alone follow " at character "; in the next case
  // an "x" follows, so the words stay.
  EXPECT_EQ(ServerMessageIn("FATAL:  terminating connection due to administrator command at "
                            "character 13\n"),
            "terminating connection due to administrator command");
  EXPECT_EQ(ServerMessageIn("ERROR:  bad at character x\n"), "bad at character x");
  // No line here has an upper-case word followed by a colon and two blanks, so the result is
  // empty, which tells the caller that the server itself said nothing.
  EXPECT_EQ(ServerMessageIn("server closed the connection unexpectedly\n\tThis probably...\n"), "");
  EXPECT_EQ(ServerMessageIn("no connection to the server\n"), "");
}

TEST(Errors, ConnInfoAndServerTexts) {
  // The word "secret" in the report stands for whatever the user typed there, and the expected
  // text leaves it out.
  EXPECT_EQ(ConnInfoFailure("missing \"=\" after \"secret\" in connection info string\n"),
            "connection string: a keyword is not followed by \"=\"");
  EXPECT_EQ(ConnInfoFailure("unterminated quoted string in connection info string\n"),
            "unterminated quoted string literal in connection string");
  EXPECT_EQ(ServerFailure("relation \"x\" does not exist\n"), "postgres: relation \"x\" does not exist");
}

}  // namespace
}  // namespace api::pg
