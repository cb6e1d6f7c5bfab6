/*
 * Checks the JSON reader and writer by exact text: the records Bind fills and its failure messages
 * on one side, what Writer, WriteValue, WriteEnvelope and ListEnvelope put out on the other. Two
 * small records, Sample and Twins, are made known to the library through Describe specialisations,
 * and Cliente and Funcionario show the same rules on real models. BindText and MustBind wrap Bind
 * and also check the kind of a failure. The last test ties both halves together by writing a
 * record, reading it back and writing it again.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/models/cliente.h"
#include "internal/models/funcionario.h"

namespace api {
namespace {

// One field of every kind, with 'k' and 's' in names for the folding cases.
struct Sample {
  std::string Texto;
  uint64_t Kilos = 0;
  int64_t Saldo = 0;
  double Taxa = 0;
  Timestamp Quando;
  std::string Segredo;
  // Comparing all members at once lets a test say in one line that a failed or ignored input
  // changed nothing.
  bool operator==(const Sample&) const = default;
};

// Two members that differ only in case.
struct Twins {
  std::string Lower, Upper;
};

}  // namespace

// Has to stand before the first Bind of a Sample, since a template cannot be specialised for a
// type it has already been instantiated with. The failure texts quote kName and the member names,
// as in member "kilos" of Sample.
template <>
struct Describe<Sample> {
  using R = Sample;
  static constexpr std::string_view kName = "Sample";
  // Only segredo passes a third value. It is still read: the full body further down fills it with
  // "x".
  static constexpr std::array kFields = {
      Field<R>{"texto", &R::Texto},   Field<R>{"kilos", &R::Kilos},
      Field<R>{"saldo", &R::Saldo},   Field<R>{"taxa", &R::Taxa},
      Field<R>{"quando", &R::Quando}, Field<R>{"segredo", &R::Segredo, true},
  };
};

template <>
struct Describe<Twins> {
  using R = Twins;
  static constexpr std::string_view kName = "Twins";
  // The order counts: "Valor" equals neither name exactly, and matching by folding then takes the
  // first one listed, which fills Lower.
  static constexpr std::array kFields = {Field<R>{"valor", &R::Lower}, Field<R>{"VALOR", &R::Upper}};
};

namespace json {
namespace {

// The binding failure's text, or "" when binding succeeds. Every binding failure is the
// body's fault.
std::string BindText(std::string_view body, Sample& rec) {
  // The caller's record is filled in place, so after a failure a test can still look at what was
  // read before it.
  const Status st = Bind(body, rec);
  if (st) return "";
  EXPECT_EQ(st.error().kind, ErrorKind::kBadInput) << "body: " << body;
  return st.error().text;
}

// Starts from a default Sample and drops it, for tests that look at the text alone.
std::string BindText(std::string_view body) {
  Sample rec;
  return BindText(body, rec);
}

Sample MustBind(std::string_view body) {
  Sample rec;
  const std::string text = BindText(body, rec);
  // Does not stop the test: the failure is noted with its body, and the record is returned as far
  // as it was filled.
  EXPECT_EQ(text, "") << "body: " << body;
  return rec;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- Reader: syntax ----

TEST(Reader, SyntaxFailureTexts) {
  struct Case {
    // A std::string, because one body holds a NUL byte: as a C string it would end after "[" and
    // be reported as "unexpected EOF".
    std::string body;
    std::string want;
  };
  // Nothing but blanks is "EOF", and a value begun but cut short is "unexpected EOF"; otherwise
  // the first offending byte is quoted with the place it stood in. A leading 0 ends its number, so
  // in {"a":01} it is the 1 that is wrong. Bytes are quoted singly: of a byte order mark only 0xEF
  // is named, shown as the character U+00EF.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {"{", "unexpected EOF"},
      {"  [  ", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"\\", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal"},
      {"tru1", "invalid character '1' in literal true (expecting 'e')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fals", "unexpected EOF"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"[nx]", "invalid character 'x' in literal null (expecting 'u')"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {std::string("[\0]", 3), "invalid character '\\x00' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(BindText(c.body), c.want) << "body: " << c.body;
}

TEST(Reader, OnlyTheFirstValueIsRead) {
  EXPECT_EQ(BindText("{}garbage"), "");
  EXPECT_EQ(BindText("null x"), "");
  // If reading went on, the second object would change texto to "b". What follows the first value
  // is not even checked, so the unclosed brace in the next line does no harm.
  EXPECT_EQ(MustBind("{\"texto\":\"a\"} {\"texto\":\"b\"}").Texto, "a");
  EXPECT_EQ(MustBind("{\"texto\":\"a\"}{").Texto, "a");
  // "01" reads the number 0; "truex" the literal true.
  EXPECT_EQ(BindText("01"), "json: cannot read number into Sample");
  EXPECT_EQ(BindText("truex"), "json: cannot read bool into Sample");
}

TEST(Reader, WholeBodyOfAnotherKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "array"},   {" \n[1,2]", "array"}, {"\"x\"", "string"}, {"1", "number"},
      {"-1.5e3", "number"}, {"true", "bool"},   {"false", "bool"},
  };
  // The record as a whole cannot take these values, so the message names Sample and no member.
  for (const auto& [body, found] : cases) {
    EXPECT_EQ(BindText(body), std::string("json: cannot read ") + found + " into Sample") << body;
  }
}

TEST(Reader, NestingLimit) {
  const std::string too_deep = "json: nesting deeper than 1000 levels";
  // The limit itself is allowed: 1000 arrays are read and then fail only as the wrong kind, while
  // one more is refused for its depth.
  EXPECT_EQ(BindText(Repeat("[", 1000) + Repeat("]", 1000)), "json: cannot read array into Sample");
  EXPECT_EQ(BindText(Repeat("[", 1001) + Repeat("]", 1001)), too_deep);
  // These arrays are never closed, yet the failure is the depth and not the cut: the limit is
  // noticed before the end of the text is.
  EXPECT_EQ(BindText(Repeat("[", 1'000'000)), too_deep);
  EXPECT_EQ(BindText(Repeat("[", 500)), "unexpected EOF");
  // The object itself is one level.
  const Sample rec = MustBind("{\"x\":" + Repeat("[", 999) + Repeat("]", 999) + ",\"texto\":\"ok\"}");
  EXPECT_EQ(rec.Texto, "ok");
  // The outer object is one level and each "[{" adds two, 1 + 500 * 2 = 1001, so arrays and
  // objects count together.
  EXPECT_EQ(BindText("{\"x\":" + Repeat("[{\"a\":", 500) + "1" + Repeat("}]", 500) + "}"), too_deep);
}

// Gives every member a value other than its default, so a test notices a member that was reset as
// well as one that was overwritten.
Sample Prefilled() {
  Sample rec;
  rec.Texto = "antes";
  rec.Kilos = 7;
  rec.Saldo = -7;
  rec.Taxa = 0.25;
  // FromCivil takes the date and time, the nanoseconds and the offset from UTC in seconds; 3600 is
  // +01:00.
  rec.Quando = Timestamp::FromCivil({2020, 5, 6, 7, 8, 9}, 0, 3600);
  rec.Segredo = "s";
  return rec;
}

// Holds escapes with a surrogate pair, a number with an exponent, a timestamp with an offset, and
// an unknown member with nested values. Raw strings keep the backslashes, so decoding them is left
// to the reader.
constexpr std::string_view kFullBody =
    R"({"texto":"a\u00e7\ud83d\ude00","kilos":12,"saldo":-3,"taxa":1.5e-3,)"
    R"("quando":"2024-01-02T03:04:05.6+01:00","segredo":"x","x":[true,false,null,{"y":[]}]})";

TEST(Reader, EveryCutOfABodyIsAnUnexpectedEndAndFillsNothing) {
  // Starts at 1, since an empty body gives "EOF", and stops short of the full length, which binds.
  for (size_t n = 1; n < kFullBody.size(); ++n) {
    Sample rec = Prefilled();
    EXPECT_EQ(BindText(kFullBody.substr(0, n), rec), "unexpected EOF") << n;
    // Holds also for cuts that come after texto and kilos are complete, so the syntax of the whole
    // text must be checked before the first member is filled.
    EXPECT_EQ(rec, Prefilled()) << n;
  }
  const Sample full = MustBind(kFullBody);
  EXPECT_EQ(full.Texto, "a\u00e7\U0001F600");
  EXPECT_EQ(full.Segredo, "x");
}

// Every single-byte change of a valid body either binds or fails; a syntax failure never
// leaves a field changed.
TEST(Reader, MutatedBodiesNeverFillOnSyntaxFailure) {
  const std::string body(kFullBody);
  for (size_t pos = 0; pos < body.size(); ++pos) {
    // Each place takes all 256 byte values, the original one included, which leaves the body
    // valid.
    for (int b = 0; b < 256; ++b) {
      std::string mutated = body;
      mutated[pos] = static_cast<char>(b);
      Sample rec = Prefilled();
      const std::string text = BindText(mutated, rec);
      // Told apart by text, as all binding failures share one kind. A mismatch of kinds or a bad
      // timestamp is left out, because members read before it may already be filled.
      const bool syntax = text == "EOF" || text == "unexpected EOF" || text.starts_with("invalid character");
      if (syntax) {
        EXPECT_EQ(rec, Prefilled()) << mutated;
      }
    }
  }
}

// ---- Reader: values ----

TEST(Reader, UnsignedField) {
  const std::pair<const char*, uint64_t> accepted[] = {
      {"0", 0}, {"42", 42}, {"18446744073709551615", std::numeric_limits<uint64_t>::max()}};
  for (const auto& [literal, want] : accepted) {
    EXPECT_EQ(MustBind(std::string("{\"kilos\":") + literal + "}").Kilos, want) << literal;
  }
  // An integer member takes integer notation only: 1.0 and 1e3 are refused although their values
  // are whole. The minus sign is enough to refuse -0, and the last literal is one above the
  // largest uint64.
  for (const char* literal : {"-1", "-0", "1.5", "1.0", "1e3", "1E3", "18446744073709551616"}) {
    EXPECT_EQ(BindText(std::string("{\"kilos\":") + literal + "}"),
              std::string("json: cannot read number ") + literal +
                  " into member \"kilos\" of Sample (uint64)");
  }
}

TEST(Reader, SignedField) {
  const std::pair<const char*, int64_t> accepted[] = {
      {"7", 7},
      {"-0", 0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()}};
  for (const auto& [literal, want] : accepted) {
    EXPECT_EQ(MustBind(std::string("{\"saldo\":") + literal + "}").Saldo, want) << literal;
  }
  // The first two lie one beyond either end of int64. Unlike the unsigned member, this one accepts
  // -0, as the table above shows, and reads it as 0.
  for (const char* literal : {"9223372036854775808", "-9223372036854775809", "1.5", "-1.0", "1e2"}) {
    EXPECT_EQ(BindText(std::string("{\"saldo\":") + literal + "}"),
              std::string("json: cannot read number ") + literal +
                  " into member \"saldo\" of Sample (int64)");
  }
}

TEST(Reader, DoubleField) {
  // Too small is not a failure: 2e-324 is less than half of the smallest double, 5e-324, and
  // rounds to 0. Zeros in the fraction and the exponent must add up to the same result.
  const std::pair<const char*, double> accepted[] = {
      {"1.5", 1.5},
      {"-2e3", -2000},
      {"1E-2", 0.01},
      {"123", 123},
      {"0", 0},
      {"1e-400", 0},
      {"2e-324", 0},
      {"5e-324", 5e-324},
      {"0.000000000000000000000000000001e-300", 0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& [literal, want] : accepted) {
    EXPECT_EQ(MustBind(std::string("{\"taxa\":") + literal + "}").Taxa, want) << literal;
  }
  // == takes -0 and 0 as equal, so it needs signbit to show that the sign survives the rounding to
  // zero.
  EXPECT_TRUE(std::signbit(MustBind("{\"taxa\":-1e-400}").Taxa));
  // Too large is a failure, and no infinity is stored. The third literal lies just past the
  // largest double, and the last has an exponent that does not fit 32 bits.
  for (const char* literal : {"1e400", "-1e400", "1.7976931348623159e308", "100000e99999999999999"}) {
    EXPECT_EQ(BindText(std::string("{\"taxa\":") + literal + "}"),
              std::string("json: cannot read number ") + literal +
                  " into member \"taxa\" of Sample (float64)");
  }
}

TEST(Reader, WrongKindsNameWhatWasFound) {
  struct Case {
    const char* member;
    const char* value;
    const char* found;
    const char* type;
  };
  // A number is named here by its kind alone, "cannot read number into", because the member takes
  // no numbers at all; the numeric members above quote the literal they could not hold.
  const Case cases[] = {
      {"texto", "1", "number", "text"},     {"texto", "true", "bool", "text"},
      {"texto", "{}", "object", "text"},    {"texto", "[\"a\"]", "array", "text"},
      {"kilos", "\"1\"", "string", "uint64"}, {"kilos", "false", "bool", "uint64"},
      {"saldo", "{\"a\":1}", "object", "int64"}, {"taxa", "[]", "array", "float64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BindText(std::string("{\"") + c.member + "\":" + c.value + "}"),
              std::string("json: cannot read ") + c.found + " into member \"" + c.member +
                  "\" of Sample (" + c.type + ")");
  }
}

TEST(Reader, FirstMismatchIsReportedAndTheRestStillRead) {
  Sample rec;
  // Both kilos and texto are wrong. The first in the body is the one reported, and saldo after
  // them is still filled.
  EXPECT_EQ(BindText(R"({"kilos":-1,"texto":5,"saldo":3})", rec),
            "json: cannot read number -1 into member \"kilos\" of Sample (uint64)");
  EXPECT_EQ(rec.Saldo, 3);
  EXPECT_EQ(rec.Kilos, 0u);
  // The syntax check comes first, whatever mismatches precede the fault.
  EXPECT_EQ(BindText(R"({"kilos":"x","texto":1)"), "unexpected EOF");
  EXPECT_EQ(BindText(R"({"kilos":"x"])"), "invalid character ']' after object key:value pair");
}

TEST(Reader, TextDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e7\u00E3")", "\u00e7\u00e3"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\u00e7\uFFFD\"", "\u00e7\uFFFD"},
      {"\"\xff\"", "\uFFFD"},
      {"\"a\xc3\"", "a\uFFFD"},
      {"\"\xe2\x82x\"", "\uFFFD\uFFFDx"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xc0\x80\"", "\uFFFD\uFFFD"},
      {"\"\xf4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [literal, want] : cases) {
    EXPECT_EQ(MustBind("{\"texto\":" + literal + "}").Texto, want) << literal;
  }
}

TEST(Reader, MemberNamesMatchExactlyThenByCaseFolding) {
  EXPECT_EQ(MustBind(R"({"TEXTO":"a"})").Texto, "a");
  EXPECT_EQ(MustBind(R"({"TeXtO":"a"})").Texto, "a");
  EXPECT_EQ(MustBind(R"({"t\u0065xto":"a"})").Texto, "a");
  EXPECT_EQ(MustBind(R"({"\u212Ailos":5})").Kilos, 5u);       // KELVIN SIGN
  EXPECT_EQ(MustBind("{\"\xE2\x84\xAAILOS\":6}").Kilos, 6u);
  EXPECT_EQ(MustBind(R"({"\u017Faldo":-2})").Saldo, -2);      // LONG S
  // None of these fold to a member, not even with the dotted U+0130 or the dotless U+0131. If one
  // did, the 5 would turn up in Kilos or fail as a number for texto.
  for (const char* key : {"kilo", "kiloss", "ki los", "\\u0130texto", "k\\u0131los"}) {
    EXPECT_EQ(MustBind(std::string("{\"") + key + "\":5}"), Sample{}) << key;
  }

  Twins twins;
  // The exact match wins, although valor is listed first and would match by folding.
  ASSERT_TRUE(Bind(R"({"VALOR":"upper"})", twins));
  EXPECT_EQ(twins.Upper, "upper");
  EXPECT_EQ(twins.Lower, "");
  ASSERT_TRUE(Bind(R"({"Valor":"folded"})", twins));
  EXPECT_EQ(twins.Lower, "folded");
}

TEST(Reader, DuplicatesUnknownMembersAndNull) {
  // A later member overwrites an earlier one, whichever spelling matched, but null writes nothing,
  // so kilos keeps its 1.
  EXPECT_EQ(MustBind(R"({"texto":"a","texto":"b"})").Texto, "b");
  EXPECT_EQ(MustBind(R"({"texto":"a","TEXTO":"b"})").Texto, "b");
  EXPECT_EQ(MustBind(R"({"kilos":1,"kilos":null})").Kilos, 1u);
  // Brackets, braces and the escaped quote inside strings must not count as structure while
  // unknown members are skipped, or texto at the end would be missed.
  const Sample skipped = MustBind(
      R"({"x":{"y":[1,{"z":"}]"}],"w":"\"{"},"v":[[],{}],"u":-1.5e9,"t":true,"texto":"ok"})");
  EXPECT_EQ(skipped.Texto, "ok");

  for (const char* body : {"null", " null ",
                           R"({"texto":null,"kilos":null,"saldo":null,"taxa":null,"quando":null})"}) {
    // Starts from filled members: with a default record, a null that reset them would go
    // unnoticed.
    Sample rec = Prefilled();
    EXPECT_EQ(BindText(body, rec), "") << body;
    EXPECT_EQ(rec, Prefilled()) << body;
  }
  Sample rec = Prefilled();
  EXPECT_EQ(BindText("{}", rec), "");
  EXPECT_EQ(rec, Prefilled());
}

TEST(Reader, TimestampsAccepted) {
  const std::pair<const char*, Timestamp> cases[] = {
      {"2024-02-29T23:59:59.5Z", Timestamp::FromCivil({2024, 2, 29, 23, 59, 59}, 500'000'000, 0)},
      {"1969-12-31T12:00:00.000000123-03:00",
       Timestamp::FromCivil({1969, 12, 31, 12, 0, 0}, 123, -3 * 3600)},
      {"2024-01-01T00:00:00.1234567891234Z",
       Timestamp::FromCivil({2024, 1, 1, 0, 0, 0}, 123'456'789, 0)},
      {"0000-01-01T00:00:00+23:59", Timestamp::FromCivil({0, 1, 1, 0, 0, 0}, 0, 23 * 3600 + 59 * 60)},
      {"9999-12-31T23:59:59-00:00", Timestamp::FromCivil({9999, 12, 31, 23, 59, 59}, 0, 0)},
      {"2000-02-29T00:00:00+05:30", Timestamp::FromCivil({2000, 2, 29, 0, 0, 0}, 0, 5 * 3600 + 1800)},
      {"\\u0032024-01-01T00:00:00Z", Timestamp::FromCivil({2024, 1, 1, 0, 0, 0}, 0, 0)},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(MustBind(std::string("{\"quando\":\"") + text + "\"}").Quando, want) << text;
  }
}

TEST(Reader, TimestampsRefused) {
  EXPECT_EQ(BindText(R"({"quando":"2024-13-01T00:00:00Z"})"),
            "json: timestamp \"2024-13-01T00:00:00Z\" does not follow the layout "
            "\"YYYY-MM-DDThh:mm:ss[.fraction](Z|\u00b1hh:mm)\": month out of range");
  // The reader decodes \n to a line break, and the message escapes it again, so the text stays on
  // one line.
  EXPECT_EQ(BindText(R"({"quando":"a\nb"})"),
            "json: timestamp \"a\\nb\" does not follow the layout "
            "\"YYYY-MM-DDThh:mm:ss[.fraction](Z|\u00b1hh:mm)\": bad year");

  // Parts are checked from left to right and the first wrong one is named, so an empty text has a
  // bad year. A part of the wrong shape is "bad", while one with an impossible value is "out of
  // range": 1900 was no leap year, and second 60 is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"", "bad year"},
      {"24-01-01T00:00:00Z", "bad year"},
      {"2024/01/01T00:00:00Z", "bad month"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2024-01-1T00:00:00Z", "bad day"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-01-01t00:00:00Z", "missing 'T' between date and time"},
      {"2024-01-01 00:00:00Z", "missing 'T' between date and time"},
      {"2024-01-01T0:00:00Z", "bad hour"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00-00:00Z", "bad minute"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:0Z", "bad second"},
      {"2024-01-01T00:00:60Z", "second out of range"},
      {"2024-01-01T00:00:00.Z", "bad fraction"},
      {"2024-01-01T00:00:00", "missing time zone"},
      {"2024-01-01T00:00:00z", "bad time zone offset"},
      {"2024-01-01T00:00:00,5Z", "bad time zone offset"},
      {"2024-01-01T00:00:00+0300", "bad time zone offset"},
      {"2024-01-01T00:00:00+03:0", "bad time zone offset"},
      {"2024-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2024-01-01T00:00:00+03:60", "time zone offset out of range"},
      {"2024-01-01T00:00:00Z ", "extra text after the time zone"},
      {"2024-01-01T00:00:00+03:00Z", "extra text after the time zone"},
  };
  for (const auto& [text, part] : cases) {
    const std::string got = BindText(std::string("{\"quando\":\"") + text + "\"}");
    // The quote closes the layout in the message, so the reason after it has to match as a whole
    // and not just in its last words.
    EXPECT_TRUE(got.ends_with(std::string("\": ") + part)) << text << " -> " << got;
  }
}

TEST(Reader, TimestampThatIsNotAStringStopsReading) {
  const std::string not_string = "json: member \"quando\" of Sample needs a timestamp as a JSON string";
  for (const char* value : {"1", "true", "{}", "[\"2024-01-01T00:00:00Z\"]"}) {
    Sample rec;
    // Other mismatches let reading go on; this one ends it, which the untouched texto shows.
    EXPECT_EQ(BindText(std::string("{\"quando\":") + value + ",\"texto\":\"after\"}", rec), not_string);
    EXPECT_EQ(rec.Texto, "") << "reading went on after " << value;
  }
  Sample rec;
  // A string that is no timestamp ends the reading just as a value of another kind does.
  EXPECT_NE(BindText(R"({"quando":"never","texto":"after"})", rec), "");
  EXPECT_EQ(rec.Texto, "");
  // The timestamp that ends the reading is the failure reported, before or after a mismatch.
  EXPECT_EQ(BindText(R"({"kilos":"x","quando":1})"), not_string);
  EXPECT_EQ(BindText(R"({"quando":1,"kilos":"x"})"), not_string);
}

TEST(Reader, RealModelBinding) {
  models::Cliente c;
  // CPF reaches its member by folding, and senha is read here although the writer leaves it out.
  ASSERT_TRUE(Bind(R"({"CPF":"123","nome":"Ana","renda":5000,"senha":"pw"})", c));
  EXPECT_EQ(c.Cpf, "123");
  EXPECT_EQ(c.Senha, "pw");
  const Status st = Bind(R"({"renda":1.5})", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot read number 1.5 into member \"renda\" of Cliente (uint64)");
  EXPECT_EQ(Bind("[]", c).error().text, "json: cannot read array into Cliente");
  // The mismatch of renda comes first in the body, yet the timestamp's failure is the one
  // reported, because it ends the reading.
  const Status bad_time = Bind(R"({"renda":-1,"created_at":"ontem"})", c);
  ASSERT_FALSE(bad_time);
  EXPECT_TRUE(bad_time.error().text.starts_with("json: timestamp \"ontem\""))
      << bad_time.error().text;
}

// ---- Writer ----

std::string Written(std::string_view s) {
  std::string out;
  Writer(out).String(s);
  return out;
}

std::string WrittenDouble(double v) {
  std::string out;
  // Either the number's text or the failure's is returned, so one table can hold both outcomes.
  const Status st = Writer(out).Double(v);
  return st ? out : st.error().text;
}

TEST(Writer, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f\x7f", "\"\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href=\"x\">&", R"("\u003ca href=\"x\"\u003e\u0026")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"a\u00e7\u00e3o \U0001F600 \uFFFD", "\"a\u00e7\u00e3o \U0001F600 \uFFFD\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80z", R"("\ufffd\ufffd\ufffdz")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Written(in), want) << in;
}

// Long texts go eight bytes at a time where none needs an escape: every byte at every place of
// such a stretch is written as it is when it stands among a few plain bytes, and characters that
// cross from one stretch into the next stay whole.
TEST(Writer, StringEscapesAtEveryPlaceOfALongText) {
  auto inner = [](std::string_view s) {
    const std::string w = Written(s);
    return w.substr(1, w.size() - 2);
  };
  for (int b = 0; b < 256; ++b) {
    // What the byte becomes by itself is the yardstick: between its plain neighbours it must come
    // out the same.
    const std::string alone = inner(std::string(1, static_cast<char>(b)));
    // Nineteen bytes are two stretches of eight and three left over, so the byte visits each place
    // of both stretches and of the tail.
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(b);
      EXPECT_EQ(inner(text), std::string(at, 'a') + alone + std::string(18 - at, 'a'))
          << "byte " << b << " at " << at;
    }
  }
  // The three characters take 2 + 4 + 3 = 9 bytes, so moving them along by 0 to 11 puts the border
  // between stretches at different points inside them.
  for (size_t at = 0; at < 12; ++at) {
    std::string text = std::string(at, 'a') + "\u00e7\U0001F600\u2028" + std::string(12, 'b');
    EXPECT_EQ(Written(text), "\"" + std::string(at, 'a') + "\u00e7\U0001F600\\u2028" +
                                 std::string(12, 'b') + "\"");
  }
}

TEST(Writer, Doubles) {
  // Plain digits are used from 1e-6 up to just below 1e21 and an exponent outside that; the
  // nextafter rows stand one double below each border. The digits are the fewest that read back as
  // the same double, and -0 keeps its sign. NaN and the infinities have no JSON form and fail.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2000, "2000"},
      {0.5, "0.5"},
      {-3, "-3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {-1.25e-6, "-0.00000125"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "json: cannot write NaN"},
      {std::numeric_limits<double>::infinity(), "json: cannot write +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: cannot write -Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(WrittenDouble(v), want);
}

TEST(Writer, Integers) {
  std::string out;
  // The writer appends to out, so calls in a row build one text, with Raw putting the commas
  // between the numbers.
  Writer w(out);
  w.Unsigned(std::numeric_limits<uint64_t>::max());
  w.Raw(",");
  w.Unsigned(0);
  w.Raw(",");
  w.Signed(std::numeric_limits<int64_t>::min());
  w.Raw(",");
  w.Signed(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(out, "18446744073709551615,0,-9223372036854775808,9223372036854775807");
}

TEST(Writer, Timestamps) {
  // A zero offset is written as Z, and a fraction loses its trailing zeros: 500000000 ns is .5,
  // while 1 ns needs all nine digits. A default Timestamp is the start of year 1.
  const std::pair<Timestamp, const char*> cases[] = {
      {Timestamp{}, R"("0001-01-01T00:00:00Z")"},
      {Timestamp::FromCivil({2024, 5, 6, 7, 8, 9}, 500'000'000, 0), R"("2024-05-06T07:08:09.5Z")"},
      {Timestamp::FromCivil({2024, 5, 6, 7, 8, 9}, 1, -3 * 3600), R"("2024-05-06T07:08:09.000000001-03:00")"},
      {Timestamp::FromCivil({0, 1, 1, 0, 0, 0}, 0, 0), R"("0000-01-01T00:00:00Z")"},
      {Timestamp::FromCivil({9999, 12, 31, 23, 59, 59}, 0, 0), R"("9999-12-31T23:59:59Z")"},
      {Timestamp::FromCivil({10000, 1, 1, 0, 0, 0}, 0, 0),
       "json: cannot write timestamp: year 10000 is outside 0..9999"},
      {Timestamp::FromCivil({-1, 12, 31, 0, 0, 0}, 0, 0),
       "json: cannot write timestamp: year -1 is outside 0..9999"},
      // The same instant is 9999 in UTC but 10000 on the wall clock it is shown with.
      {Timestamp::FromCivil({10000, 1, 1, 0, 30, 0}, 0, 3600),
       "json: cannot write timestamp: year 10000 is outside 0..9999"},
  };
  for (const auto& [t, want] : cases) {
    std::string out;
    const Status st = Writer(out).Time(t);
    EXPECT_EQ(st ? out : st.error().text, want);
  }
}

models::Cliente SampleCliente() {
  models::Cliente c;
  c.ID = 3;
  c.Cpf = "123.456.789-00";
  c.Nome = "Jo\u00e3o <Jr> & filhos";
  c.NumeroFilhos = 2;
  c.EstadoCivil = "casado";
  // The largest uint64, which a detour through double would round.
  c.Renda = 18446744073709551615u;
  c.Senha = "never written";
  c.CreatedAt = Timestamp::FromCivil({2024, 5, 6, 7, 8, 9}, 500'000'000, 0);
  return c;
}

// There is no senha here although the record has one, and updated_at, which SampleCliente leaves
// unset, shows the default time.
constexpr std::string_view kClienteJson =
    "{\"id\":3,\"cpf\":\"123.456.789-00\",\"nome\":\"Jo\u00e3o \\u003cJr\\u003e \\u0026 filhos\","
    "\"numero_de_filhos\":2,\"estado_civil\":\"casado\",\"renda\":18446744073709551615,"
    "\"created_at\":\"2024-05-06T07:08:09.5Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}";

TEST(Writer, RecordInDeclaredOrderWithoutInputOnlyMembers) {
  std::string out;
  Writer w(out);
  ASSERT_TRUE(WriteValue(w, SampleCliente()));
  EXPECT_EQ(out, kClienteJson);
}

TEST(Writer, Envelopes) {
  const auto envelope = [](std::string_view member, const auto& value) {
    std::string out;
    const Status st = WriteEnvelope(out, member, value);
    return st ? out : st.error().text;
  };
  EXPECT_EQ(envelope("cliente", SampleCliente()), "{\"cliente\":" + std::string(kClienteJson) + "}");
  EXPECT_EQ(envelope("message", std::string_view("a \"b\"")), R"({"message":"a \"b\""})");

  models::Funcionario bad;
  bad.CargaHoraria = std::nan("");
  // A failure inside the record comes back through WriteEnvelope as its own Status, with the same
  // text as for a lone number.
  EXPECT_EQ(envelope("Funcionario", bad), "json: cannot write NaN");
}

// A list written a record at a time: none is null; the first record that cannot be written
// leaves only its failure, also when later ones could be written.
TEST(Writer, ListEnvelopes) {
  const auto list = [](std::string_view member, const auto&... records) {
    ListEnvelope out(member, 0);
    (out.Add(records), ...);
    // Nothing is checked after the single Adds: a failure is kept until Finish, which gives either
    // the whole text or that failure.
    auto text = std::move(out).Finish();
    return text ? *text : text.error().text;
  };
  EXPECT_EQ(list("clientes"), R"({"clientes":null})");
  EXPECT_EQ(list("clientes", SampleCliente()), "{\"clientes\":[" + std::string(kClienteJson) + "]}");
  EXPECT_EQ(list("clientes", SampleCliente(), SampleCliente()),
            "{\"clientes\":[" + std::string(kClienteJson) + "," + std::string(kClienteJson) + "]}");

  models::Funcionario good, nan, far;
  nan.CargaHoraria = std::nan("");
  far.CreatedAt = Timestamp::FromCivil({10000, 1, 1, 0, 0, 0}, 0, 0);
  // The record before nan can be written, yet only the failure comes back, and far, which would
  // fail with another text, does not replace it.
  EXPECT_EQ(list("Funcionarios", good, nan, far), "json: cannot write NaN");
  EXPECT_EQ(list("Funcionarios", far, nan), "json: cannot write timestamp: year 10000 is outside 0..9999");
}

TEST(Writer, WrittenRecordsReadBack) {
  models::Funcionario f;
  f.ID = 9;
  // Mixes quotes, a backslash, a control byte and characters the writer escapes, so the reader has
  // to undo each of them.
  f.Nome = "Zo\u00eb \"Z\" \\ \u2028 <b>\x01";
  f.Cpf = "000";
  f.NumeroFilhos = 18446744073709551615u;
  f.EstadoCivil = "solteira";
  f.Renda = 1;
  f.DataPagamento = "5";
  f.CargaHoraria = 0.1 + 0.2;
  f.Creci = std::numeric_limits<int64_t>::min();
  f.Funcao = "corretora";
  f.CreatedAt = Timestamp::FromCivil({1999, 12, 31, 23, 59, 59}, 999'999'999, -(2 * 3600 + 30 * 60));
  f.UpdatedAt = Timestamp::FromCivil({2024, 1, 1, 0, 0, 0}, 10, 14 * 3600);
  // Covers both notations, negative zero and the smallest double.
  for (double taxa : {1e21, 1.5e-7, -0.0, 5e-324, 123456789012345680000.0}) {
    f.CargaHoraria = taxa;
    std::string out;
    Writer w(out);
    ASSERT_TRUE(WriteValue(w, f));
    models::Funcionario back;
    ASSERT_TRUE(Bind(out, back)) << out;
    EXPECT_EQ(out.find("password"), std::string::npos);
    std::string again;
    Writer w2(again);
    ASSERT_TRUE(WriteValue(w2, back));
    // Comparing the two texts covers every written member at once and tells -0 from 0, which == on
    // the doubles would not.
    EXPECT_EQ(again, out);
    EXPECT_EQ(back.CreatedAt, f.CreatedAt);
    EXPECT_EQ(back.Nome, f.Nome);
  }
}

}  // namespace
}  // namespace json
}  // namespace api
