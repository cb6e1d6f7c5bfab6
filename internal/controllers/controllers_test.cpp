#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "internal/controllers/handler.h"
#include "internal/controllers/row_text.h"
#include "internal/http/busy.h"
#include "internal/password/password.h"

namespace api::controllers {
namespace {
struct Sample;
}  // namespace
}  // namespace api::controllers

// A record with a member of every kind, one that is never written and one that no column fills.
struct api::controllers::Sample {
  uint64_t id = 0;
  std::string name;
  int64_t delta = 0;
  double ratio = 0;
  Timestamp at;
  std::string secret;
  std::string shown_time;
  std::string flag;
  int64_t unfilled = 7;
};

template <>
struct api::Describe<api::controllers::Sample> {
  using R = api::controllers::Sample;
  static constexpr std::string_view kName = "Sample";
  static constexpr std::array kFields = {
      Field<R>{"id", &R::id},           Field<R>{"name", &R::name},
      Field<R>{"delta", &R::delta},     Field<R>{"ratio", &R::ratio},
      Field<R>{"at", &R::at},           Field<R>{.member = "secret", .ptr = &R::secret, .input_only = true, .secret = true},
      Field<R>{"shown_time", &R::shown_time}, Field<R>{"flag", &R::flag},
      Field<R>{"unfilled", &R::unfilled},
  };
};

namespace api::controllers {
namespace {

// Records the answer a helper gives.
class AnswerContext final : public http::Context {
 public:
  std::string_view Method() const override { return "POST"; }
  std::string_view Path() const override { return "/Login"; }
  std::string_view RawQuery() const override { return {}; }
  std::string_view Param(std::string_view) const override { return {}; }
  std::string_view Header(std::string_view) const override { return {}; }
  std::string_view Host() const override { return {}; }
  std::string_view Body() const override { return {}; }
  void SetHeader(std::string_view, std::string_view) override {}
  void Respond(int s, std::string_view type, std::string b) override {
    status = s;
    content_type = type;
    body = std::move(b);
  }
  void RespondEmpty(int s) override { status = s; }
  bool Written() const override { return status != 0; }
  int StatusCode() const override { return status; }
  void AttachError(std::string text) override { errors.push_back(std::move(text)); }
  void Next() override {}
  void Abort() override {}

  int status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> errors;
};

// A list row written straight from its columns reads, fails and is written exactly as the row
// read into its record and that record written.
TEST(RowText, WritesWhatTheRecordWould) {
  namespace oid = pg::oid;
  // Columns in table order, not the record's.
  const unsigned types[] = {oid::kVarchar, oid::kInt8, oid::kTimestamptz, oid::kText,
                            oid::kInt4, oid::kFloat8, oid::kTimestamptz, oid::kBool};
  using Row = std::vector<const char*>;  // nullptr: NULL
  const Row plain = {"Ana", "1", "2024-01-02 03:04:05.5+00", "kept", "-3", "0.5",
                     "2024-01-02 03:04:05-03", "t"};
  auto with = [&](size_t column, const char* text) {
    Row row = plain;
    row[column] = text;
    return row;
  };
  const Row rows[] = {
      plain,
      with(0, "quote \" back\\ <b>&amp; line\n sep\u2028 \xff end"),
      with(0, nullptr),                          // a text column that is NULL
      with(2, "2024-02-30 00:00:00+00"),         // not a plain timestamp: read, then written
      with(2, "1899-12-31 20:53:32-03:06:28"),
      with(2, "infinity"),                       // does not read into a point in time
      with(2, "12345-01-01 00:00:00"),           // reads, but cannot be written
      with(2, nullptr),
      with(3, nullptr),                          // never written, still read
      with(1, "-1"),
      with(5, "NaN"),
      with(6, "infinity"),
      with(7, "f"),
      Row(plain.begin(), plain.end() - 1),       // a column short
  };
  // Numbers are written as the server wrote them only in their one plain form.
  std::vector<Row> number_rows;
  for (const char* f : {"0", "-0", "0.000", "-0.0", "350.50", "7.00", "-12.25", "0.5", "1",
                        "123456789012345", "1234567890123456", "12345678.9012345",
                        "1234567890.123456", "12345678901234567", "0.1000000000000000055511151231257827",
                        "100000000000000000000", "999999999999999000000", "1000000000000000000000",
                        "0.000001", "0.0000012", "0.0000001", "1e+20", "1e-07", "1.5e-05",
                        "Infinity", "-Infinity", "007", "00.5", "1.", ".5", "+1", " 1", "1 ",
                        "1.2.3", "-", "", "0x10", "4.9406564584124654e-324"}) {
    number_rows.push_back(with(5, f));
  }
  for (const char* u : {"0", "7", "9223372036854775807", "18446744073709551615",
                        "18446744073709551616", "007", "-0", "+1", "1.5", "", " 1", "1e3"}) {
    number_rows.push_back(with(1, u));
  }
  for (const char* i : {"0", "-0", "-7", "-2147483648", "9223372036854775807",
                        "-9223372036854775809", "00", "-07", "+3", "--1", "-"}) {
    number_rows.push_back(with(4, i));
  }
  Sample rec;
  const std::vector<pg::Dest> dests = {
      {Kind::kText, &rec.name},   {Kind::kUnsigned, &rec.id}, {Kind::kTime, &rec.at},
      {Kind::kText, &rec.secret}, {Kind::kSigned, &rec.delta}, {Kind::kDouble, &rec.ratio},
      {Kind::kText, &rec.shown_time}, {Kind::kText, &rec.flag}};
  // The direct reading's own record: its number members must be read too, as callers use them
  // (a page's link to the next one takes its last row's id).
  Sample direct_rec;
  const std::vector<pg::Dest> direct_dests = {
      {Kind::kText, &direct_rec.name},   {Kind::kUnsigned, &direct_rec.id},
      {Kind::kTime, &direct_rec.at},     {Kind::kText, &direct_rec.secret},
      {Kind::kSigned, &direct_rec.delta}, {Kind::kDouble, &direct_rec.ratio},
      {Kind::kText, &direct_rec.shown_time}, {Kind::kText, &direct_rec.flag}};
  auto columns_of = [&](const Row& row) {
    std::vector<pg::ColumnValue> cols;
    for (size_t c = 0; c < row.size(); ++c) {
      cols.push_back({types[c], "col", row[c] == nullptr, row[c] ? row[c] : ""});
    }
    return cols;
  };
  auto outcome = [](const Status& st) { return st ? std::string("read") : st.error().text; };
  auto text = [](json::ListEnvelope&& list) {
    auto done = std::move(list).Finish();
    return done ? *done : "failed: " + done.error().text;
  };
  // Each row alone, then all of them one after another in one list.
  json::ListEnvelope all_read("rows", 0), all_direct("rows", 0);
  RowText direct(json::WrittenFields<Sample>());
  std::vector<Row> all_rows(std::begin(rows), std::end(rows));
  all_rows.insert(all_rows.end(), number_rows.begin(), number_rows.end());
  for (const Row& row : all_rows) {
    std::string trace;
    for (const char* v : row) trace += std::string(v == nullptr ? "NULL" : v) + " | ";
    SCOPED_TRACE(trace);
    const auto cols = columns_of(row);
    const pg::RecordRow direct_row{cols, direct_dests, &direct_rec};
    json::ListEnvelope one_read("rows", 0), one_direct("rows", 0);
    const Status read = pg::ReadColumns(cols, dests);
    if (read) {
      one_read.Add(rec);
      all_read.Add(rec);
    }
    const Status read_direct = direct.Read(direct_row);
    if (read_direct) {
      direct.Write(one_direct, direct_row);
      direct.Write(all_direct, direct_row);
    }
    if (read && read_direct) {
      EXPECT_EQ(direct_rec.id, rec.id);
      EXPECT_EQ(direct_rec.delta, rec.delta);
      EXPECT_EQ(std::bit_cast<uint64_t>(direct_rec.ratio), std::bit_cast<uint64_t>(rec.ratio));
    }
    EXPECT_EQ(outcome(read_direct), outcome(read));
    EXPECT_EQ(text(std::move(one_direct)), text(std::move(one_read)));
  }
  EXPECT_EQ(text(std::move(all_direct)), text(std::move(all_read)));
}

// A list row whose columns moved (a column dropped and added again) can put the kept password
// where a number is read: the failure names the column and never quotes the password.
TEST(RowText, SecretColumnIsNamedNeverQuoted) {
  ASSERT_TRUE(NoteSecrets<Sample>());
  constexpr std::string_view kHash = "$2b$10$3yHCsecretsecretsecretsecretsecretsecretsecretsec";
  Sample rec;
  const std::vector<pg::Dest> dests = {{Kind::kText, &rec.name}, {Kind::kSigned, &rec.delta, true}};
  const std::vector<pg::ColumnValue> cols = {{pg::oid::kText, "name", false, "Ana"},
                                             {pg::oid::kText, "secret", false, kHash}};
  RowText rows(json::WrittenFields<Sample>());
  const Status read = rows.Read(pg::RecordRow{cols, dests, &rec});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text,
            "database: column 1 \"secret\": cannot read column \"secret\" into a nullable signed "
            "64-bit integer: invalid syntax");
}

// A value JSON cannot carry is the service's failure: 500 with the writer's text, in JSON, and the
// text attached to the request for its error line; never a success with an empty body.
TEST(AnswerEnvelope, UnwritableValueIs500WithTheWritersText) {
  const struct {
    double ratio;
    const char* message;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: cannot write NaN"},
      {std::numeric_limits<double>::infinity(), "json: cannot write +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: cannot write -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Sample rec;
    rec.ratio = c.ratio;
    AnswerContext ctx;
    AnswerEnvelope(ctx, 200, "sample", rec);
    EXPECT_EQ(ctx.status, 500);
    EXPECT_EQ(ctx.content_type, kJsonContentType);
    EXPECT_EQ(ctx.body, std::string(R"({"message":")") + c.message + R"("})");
    EXPECT_EQ(ctx.errors, std::vector<std::string>{c.message});
  }
}

// The busy answer goes by the failure's kind; its text is only what a 500 shows.
TEST(AnswerPasswordFailure, BusyByKind) {
  const struct {
    Error failure;
    int status;
    std::string body;
  } cases[] = {
      {Error{std::string(password::kBusy), ErrorKind::kBusy}, 503, std::string(http::kBusyBody)},
      {Error{"cannot hash the password"}, 500, R"({"message":"cannot hash the password"})"},
      {Error{std::string(password::kBusy)}, 500, R"({"message":"password work is busy"})"},
  };
  for (const auto& c : cases) {
    AnswerContext ctx;
    AnswerPasswordFailure(ctx, c.failure);
    EXPECT_EQ(ctx.status, c.status) << c.failure.text;
    EXPECT_EQ(ctx.body, c.body) << c.failure.text;
  }
}

TEST(ParseId, UnsignedDecimalOnly) {
  struct Case {
    const char* in;
    uint64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      {"18446744073709551616", 0, R"(parsing unsigned integer "18446744073709551616": value out of range)"},
      {"abc", 0, R"(parsing unsigned integer "abc": invalid syntax)"},
      {"+7", 0, R"(parsing unsigned integer "+7": invalid syntax)"},
      {"-1", 0, R"(parsing unsigned integer "-1": invalid syntax)"},
      {"  ", 0, R"(parsing unsigned integer "  ": invalid syntax)"},
      {" 7", 0, R"(parsing unsigned integer " 7": invalid syntax)"},
      {"0x10", 0, R"(parsing unsigned integer "0x10": invalid syntax)"},
      {"1_000", 0, R"(parsing unsigned integer "1_000": invalid syntax)"},
      {"7\n", 0, R"(parsing unsigned integer "7\n": invalid syntax)"},
      {"99999999999999999999x", 0, R"(parsing unsigned integer "99999999999999999999x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = ParseId(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text, c.err);
      EXPECT_EQ(got.error().kind, ErrorKind::kBadInput);
    }
  }
}

}  // namespace
}  // namespace api::controllers
