// The signed token a successful login returns when access control is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api::controllers {

struct LoginTokens {
  std::string key;  // signs every new token
  std::chrono::seconds lifetime{3600};
};

// Turns tokens on (or off, with nullopt), before serving. Off until then.
void SetLoginTokens(std::optional<LoginTokens> tokens);

// A token naming the record `id` of `role` ("funcionario" or "cliente"); nullopt when tokens
// are off.
std::optional<std::string> TokenFor(std::string_view role, uint64_t id);

}  // namespace api::controllers
