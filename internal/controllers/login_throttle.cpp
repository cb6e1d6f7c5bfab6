/*
 * Admits each login through two failure tables, first by address and then by CPF. An admitted
 * attempt counts as in flight in both until End or the destructor settles it, and ended_ keeps
 * that to once.
 */
#include "internal/controllers/login_throttle.h"

#include <atomic>
#include <memory>

namespace api::controllers {
namespace {

struct Tables {
  explicit Tables(const LoginThrottleSettings& s)
      : per_cpf(s.per_cpf, s.entries), per_address(s.per_address, s.entries) {}
  FailureTable per_cpf;
  FailureTable per_address;
};

std::unique_ptr<Tables> tables;  // set before serving, read-only after
std::atomic<uint64_t> throttled{0};

}  // namespace

void SetLoginThrottle(const LoginThrottleSettings& settings) {
  tables = std::make_unique<Tables>(settings);
}

uint64_t ThrottledLogins() { return throttled.load(std::memory_order_relaxed); }

// The attempt keeps views of cpf and address, so the caller's strings must outlive it.
std::optional<LoginAttempt> LoginAttempt::Admit(std::string_view cpf, std::string_view address,
                                                std::chrono::milliseconds& retry_after) {
  if (!tables) return LoginAttempt(cpf, address);
  const auto now = FailureTable::Clock::now();
  std::optional<std::chrono::milliseconds> wait = tables->per_address.Admit(address, now);
  if (!wait) {
    wait = tables->per_cpf.Admit(cpf, now);
    // The address had already let this login in. Settling it as not failed stops a CPF refusal
    // from staying in flight against the address.
    if (wait) tables->per_address.Settle(address, false, now);
  }
  if (!wait) return LoginAttempt(cpf, address);
  throttled.fetch_add(1, std::memory_order_relaxed);
  retry_after = *wait;
  return std::nullopt;
}

LoginAttempt::LoginAttempt(LoginAttempt&& other) noexcept
    : cpf_(other.cpf_), address_(other.address_), ended_(other.ended_) {
  // Otherwise the moved-from attempt's destructor would settle the same login again.
  other.ended_ = true;
}

LoginAttempt::~LoginAttempt() { End(LoginEnd::kOther); }

void LoginAttempt::End(LoginEnd end) {
  if (ended_ || !tables) return;
  ended_ = true;
  const bool failed = end == LoginEnd::kWrongCredentials;
  const auto now = FailureTable::Clock::now();
  tables->per_address.Settle(address_, failed, now);
  if (end == LoginEnd::kSucceeded) {
    // Only the CPF is forgotten; the address keeps its earlier failures.
    tables->per_cpf.Forget(cpf_);
  } else {
    tables->per_cpf.Settle(cpf_, failed, now);
  }
}

}  // namespace api::controllers
