// Failed logins counted per CPF and per client address, so that passwords cannot be guessed at
// the speed of bcrypt. A login is admitted only while both its CPF and its address have
// failures left in their windows (see FailureTable); only a login that ends on wrong credentials
// counts as a failure, and a success clears its CPF's count. The counts live in this process
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/controllers/failure_table.h"

namespace api::controllers {

struct LoginThrottleSettings {
  FailureLimit per_cpf;
  FailureLimit per_address;
  size_t entries = 0;  // most keys each table keeps
};

// Sets the limits, before serving. Until then logins are not limited.
void SetLoginThrottle(const LoginThrottleSettings& settings);

// Logins refused because a limit was reached, since start.
uint64_t ThrottledLogins();

enum class LoginEnd { kWrongCredentials, kSucceeded, kOther };

// One login from admission to its end.
class LoginAttempt {
 public:
  // The attempt, or how long until a limit lets this CPF and address try again.
  static std::optional<LoginAttempt> Admit(std::string_view cpf, std::string_view address,
                                           std::chrono::milliseconds& retry_after);
  LoginAttempt(LoginAttempt&& other) noexcept;
  LoginAttempt& operator=(LoginAttempt&&) = delete;
  // Ends as kOther unless End was called.
  ~LoginAttempt();

  void End(LoginEnd end);

 private:
  LoginAttempt(std::string_view cpf, std::string_view address) : cpf_(cpf), address_(address) {}

  std::string_view cpf_;
  std::string_view address_;
  bool ended_ = false;
};

}  // namespace api::controllers
