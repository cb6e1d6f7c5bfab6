#include <gtest/gtest.h>

#include "internal/controllers/handler.h"
#include "internal/http/busy.h"
#include "internal/password/password.h"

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
  void Respond(int s, std::string_view, std::string b) override {
    status = s;
    body = std::move(b);
  }
  void RespondEmpty(int s) override { status = s; }
  bool Written() const override { return status != 0; }
  int Status() const override { return status; }
  void AttachError(std::string) override {}
  void Next() override {}
  void Abort() override {}

  int status = 0;
  std::string body;
};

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
