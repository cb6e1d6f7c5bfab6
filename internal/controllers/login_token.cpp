/*
 * Turns a record id and role into signed claims, using the key and lifetime set at startup;
 * without settings no token is made.
 */
#include "internal/controllers/login_token.h"

#include "internal/token/token.h"

namespace api::controllers {
namespace {

std::optional<LoginTokens> settings;  // set before serving, read-only after

}  // namespace

void SetLoginTokens(std::optional<LoginTokens> tokens) { settings = std::move(tokens); }

std::optional<std::string> TokenFor(std::string_view role, uint64_t id) {
  if (!settings) return std::nullopt;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Times are whole Unix seconds: issued at 1000 with the default lifetime of 3600, a token
  // expires at 4600.
  const token::Claims claims{.subject = std::to_string(id),
                             .role = std::string(role),
                             .issued_at = now,
                             .expires_at = now + settings->lifetime.count()};
  return token::Sign(claims, settings->key);
}

}  // namespace api::controllers
