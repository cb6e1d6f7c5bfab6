#include "internal/password/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/loop/loop.h"

namespace api::password {
namespace {

TEST(Password, HashIsFreshBcryptAndVerifies) {
  for (const std::string& senha : {std::string(), std::string("segredo"), std::string("çãé ünïcode"), std::string(72, 'x')}) {
    auto a = GerarHashSenha(senha);
    auto b = GerarHashSenha(senha);
    ASSERT_TRUE(a && b) << senha;
    EXPECT_EQ(a->size(), 60u);
    EXPECT_TRUE(a->starts_with("$2b$10$"));
    EXPECT_NE(*a, *b) << "salts must differ";
    EXPECT_TRUE(VerificarSenha(senha, *a));
    EXPECT_TRUE(VerificarSenha(senha, *b));
    EXPECT_FALSE(VerificarSenha(senha + "!", *a));
  }
}

TEST(Password, LongPasswordsAreRefused) {
  const std::string long_pw(73, 'x');
  auto h = GerarHashSenha(long_pw);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, "password is longer than 72 bytes");
  EXPECT_EQ(h.error().kind, ErrorKind::kBadInput);
  // Two passwords sharing their first 72 bytes must not both match one kept value.
  auto kept = GerarHashSenha(std::string(72, 'x'));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(VerificarSenha(long_pw, *kept));
  EXPECT_FALSE(VerificarSenha(long_pw, long_pw));
}

TEST(Password, KeptValueRules) {
  auto bcrypt = GerarHashSenha("abc");
  ASSERT_TRUE(bcrypt);
  std::string bad_alphabet = *bcrypt;
  bad_alphabet[40] = '!';
  std::string bad_cost = *bcrypt;
  bad_cost.replace(4, 2, "99");
  struct Case {
    std::string given, kept;
    bool match;
  };
  const Case cases[] = {
      {"", "", false},                     // empty kept value never matches
      {"anything", "", false},
      {"plain", "plain", true},            // a kept value that is not bcrypt is the password
      {"Plain", "plain", false},
      {"plai", "plain", false},
      {"plainx", "plain", false},
      {"abc", bad_alphabet, false},        // malformed bcrypt: no match, no error
      {"abc", bad_cost, false},
      {"abc", bcrypt->substr(0, 59), false},
      {bcrypt->substr(0, 59), bcrypt->substr(0, 59), false},
      {"abc", *bcrypt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerificarSenha(c.given, c.kept), c.match) << c.given << " / " << c.kept;
  }
}

// The shortest of three runs of `check`.
template <class F>
std::chrono::nanoseconds Quickest(F check) {
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    check();
    best = std::min<std::chrono::nanoseconds>(best, std::chrono::steady_clock::now() - start);
  }
  return best;
}

// A check with no bcrypt kept value (no account found, or a plain one) still costs a bcrypt
// check, so that a login's timing does not tell which accounts exist.
TEST(Password, EveryCheckTakesABcryptTime) {
  auto kept = GerarHashSenha("abc");
  ASSERT_TRUE(kept);
  const auto bcrypt = Quickest([&] { EXPECT_FALSE(VerificarSenha("wrong", *kept)); });
  for (const std::string other : {"", "plain", "$2b$10$short"}) {
    const auto spent = Quickest([&] { EXPECT_FALSE(VerificarSenha("wrong", other)); });
    EXPECT_GT(spent, bcrypt / 3) << "kept value \"" << other << "\"";
  }
  EXPECT_GT(Quickest([&] { EXPECT_FALSE(VerificarSenha(std::string(80, 'x'), *kept)); }),
            bcrypt / 3);
}

Task<void> CheckInto(std::string kept, Result<bool>& out) {
  out = co_await Check("abc", std::move(kept));
}

// With no room to wait, the checks past one per password thread are turned away at once, as
// busy: the kind the handlers answer 503 on.
TEST(Password, AFullLineIsBusy) {
  SetLine(0, std::chrono::milliseconds(0));  // before the password threads are made, which this is the first to use
  auto kept = GerarHashSenha("abc");
  ASSERT_TRUE(kept);
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Result<bool>> got(threads + 2, Fail("not run"));
  std::vector<Task<void>> checks;
  for (Result<bool>& out : got) checks.push_back(CheckInto(*kept, out));
  loop::RunAllToEnd(std::move(checks));
  size_t busy = 0;
  for (const Result<bool>& r : got) {
    if (r) {
      EXPECT_TRUE(*r);
      continue;
    }
    ++busy;
    EXPECT_EQ(r.error().kind, ErrorKind::kBusy);
    EXPECT_EQ(r.error().text, kBusy);
  }
  EXPECT_GE(busy, 1u);
}

}  // namespace
}  // namespace api::password
