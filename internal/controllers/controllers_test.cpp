#include <gtest/gtest.h>

#include "internal/controllers/handler.h"

namespace api::controllers {
namespace {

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
    }
  }
}

}  // namespace
}  // namespace api::controllers
