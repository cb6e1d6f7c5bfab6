#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/controllers/failure_table.h"
#include "internal/controllers/login_throttle.h"

namespace api::controllers {
namespace {

using namespace std::chrono_literals;
using Clock = FailureTable::Clock;

// Fails `key` `n` times at `now`.
void FailTimes(FailureTable& table, std::string_view key, int n, Clock::time_point now) {
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(table.Admit(key, now)) << i;
    table.Settle(key, true, now);
  }
}

TEST(FailureTable, RefusesPastTheLimitUntilTheWindowEnds) {
  FailureTable table({.attempts = 3, .window = 1000ms}, 10);
  const Clock::time_point t0 = Clock::now();
  FailTimes(table, "a", 3, t0);
  const auto wait = table.Admit("a", t0 + 100ms);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 900ms) << "the window starts at the first failure";
  EXPECT_FALSE(table.Admit("b", t0 + 100ms)) << "other keys have their own count";
  EXPECT_FALSE(table.Admit("a", t0 + 1000ms)) << "a new window";
}

// Attempts that do not fail cost nothing, however many run at once; once a key has failed,
// attempts in flight count too, so a burst gets past the limit by one batch at most.
TEST(FailureTable, OnlyFailuresCount) {
  FailureTable table({.attempts = 3, .window = 1min}, 10);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(table.Admit("a", t0)) << "in flight " << i;
  for (int i = 0; i < 20; ++i) table.Settle("a", false, t0);
  FailTimes(table, "a", 1, t0);
  EXPECT_FALSE(table.Admit("a", t0));
  EXPECT_FALSE(table.Admit("a", t0));
  EXPECT_TRUE(table.Admit("a", t0)) << "one failure and two in flight: a fourth would pass 3";
  table.Settle("a", false, t0);
  table.Settle("a", false, t0);
  table.Forget("a");
  EXPECT_EQ(table.size(), 0u);
  FailTimes(table, "a", 2, t0);
}

TEST(FailureTable, ZeroAttemptsIsNoLimitAndKeepsNothing) {
  FailureTable table({.attempts = 0, .window = 1min}, 10);
  FailTimes(table, "a", 100, Clock::now());
  EXPECT_EQ(table.size(), 0u);
}

// A flood of new keys holds the table at its bound; what goes is the key whose last attempt is
// oldest, so a key still under attack stays counted while the flood is smaller than the table.
TEST(FailureTable, AFloodOfKeysStaysWithinTheBound) {
  FailureTable table({.attempts = 2, .window = 1h}, 1000);
  const Clock::time_point t0 = Clock::now();
  FailTimes(table, "target", 2, t0);
  for (int i = 0; i < 999; ++i) FailTimes(table, "flood" + std::to_string(i), 1, t0);
  EXPECT_TRUE(table.Admit("target", t0)) << "touched by its refused attempt";
  for (int i = 0; i < 100'000; ++i) FailTimes(table, "more" + std::to_string(i), 1, t0);
  EXPECT_EQ(table.size(), 1000u);
  const std::string long_key(10'000, 'x');
  FailTimes(table, long_key, 2, t0);
  EXPECT_TRUE(table.Admit(std::string(FailureTable::kKeyBytes, 'x'), t0))
      << "long keys are told apart by their first bytes only";
}

// One address past its limit is refused while another address logs in with the same CPF; a
// success clears the CPF's failures, and attempts that did not fail on credentials count nothing.
TEST(LoginAttempt, CountsPerCpfAndPerAddress) {
  SetLoginThrottle({.per_cpf = {.attempts = 3, .window = 1h},
                    .per_address = {.attempts = 2, .window = 1h},
                    .entries = 100});
  std::chrono::milliseconds wait{0};
  const uint64_t throttled_before = ThrottledLogins();
  for (int i = 0; i < 2; ++i) {
    auto attempt = LoginAttempt::Admit("111", "10.0.0.1", wait);
    ASSERT_TRUE(attempt);
    attempt->End(LoginEnd::kWrongCredentials);
  }
  EXPECT_FALSE(LoginAttempt::Admit("111", "10.0.0.1", wait));
  EXPECT_GT(wait, 0ms);
  EXPECT_EQ(ThrottledLogins(), throttled_before + 1);
  for (int i = 0; i < 5; ++i) {
    auto other = LoginAttempt::Admit("111", "10.0.0.2", wait);
    ASSERT_TRUE(other) << "a lookup failure counts nothing: " << i;
  }
  {
    auto other = LoginAttempt::Admit("111", "10.0.0.2", wait);
    ASSERT_TRUE(other);
    other->End(LoginEnd::kWrongCredentials);  // the CPF's third failure
  }
  EXPECT_FALSE(LoginAttempt::Admit("111", "10.0.0.3", wait)) << "the CPF is used up";
  SetLoginThrottle({.per_cpf = {.attempts = 2, .window = 1h},
                    .per_address = {.attempts = 100, .window = 1h},
                    .entries = 100});
  auto wrong = LoginAttempt::Admit("222", "10.0.0.4", wait);
  wrong->End(LoginEnd::kWrongCredentials);
  auto right = LoginAttempt::Admit("222", "10.0.0.4", wait);
  right->End(LoginEnd::kSucceeded);
  for (int i = 0; i < 2; ++i) {
    auto again = LoginAttempt::Admit("222", "10.0.0.4", wait);
    ASSERT_TRUE(again) << "a success cleared the CPF's count: " << i;
    again->End(LoginEnd::kWrongCredentials);
  }
}

}  // namespace
}  // namespace api::controllers
