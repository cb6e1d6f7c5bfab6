// Signed, expiring bearer tokens: JSON Web Tokens (RFC 7519) in their compact form, signed with
// HMAC-SHA256 ("HS256", RFC 7518). Only that algorithm is made or taken: a token naming any other
// ("none" included) is refused. Keys can be rotated: tokens are signed with the current key and
// taken when either the current or the previous key signed them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace api::token {

// What a token says: who (the CPF that logged in), as what ("funcionario" or "cliente"), and
// when it was issued and ends, in seconds since the Unix epoch.
struct Claims {
  std::string subject;     // "sub"
  std::string role;        // "role"
  int64_t issued_at = 0;   // "iat"
  int64_t expires_at = 0;  // "exp"
};

// HMAC keys; the previous one is empty when there is none.
struct Keys {
  std::string current;
  std::string previous;
};

// Keys shorter than this are refused at start: HS256 wants at least the hash's length.
inline constexpr size_t kShortestKey = 32;

// "<header>.<claims>.<signature>", signed with `key`.
std::string Sign(const Claims& claims, std::string_view key);

// The claims of `token` when it is well formed, names HS256, was signed by one of `keys`, has a
// subject and a role, and at `now` is neither expired nor issued in the future, each by more than
// `leeway` seconds. Otherwise why not, in a short text for the client.
Result<Claims> Verify(std::string_view token, const Keys& keys, int64_t now, int64_t leeway);

}  // namespace api::token
