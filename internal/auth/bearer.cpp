/*
 * Builds the handler that decides whether a request may go on. It finds the rule for the method
 * and route and, unless the rule is open, takes the token from the header, verifies it and checks
 * its role. A failed step answers through Refuse, which writes the JSON body and aborts the
 * context; success returns without answering.
 */
#include "internal/auth/bearer.h"

#include <memory>
#include <string>

#include "internal/common/text.h"
#include "internal/http/header_name.h"
#include "internal/json/writer.h"

namespace api::auth {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

void Refuse(http::Context& c, int status, std::string_view text) {
  std::string body;
  (void)json::WriteEnvelope(body, "message", text);  // a text always writes
  c.Respond(status, kJson, std::move(body));
  c.Abort();
}

void Unauthorized(http::Context& c, std::string_view text, bool token_given) {
  c.SetHeader("WWW-Authenticate", token_given ? R"(Bearer error="invalid_token")" : "Bearer");
  Refuse(c, 401, text);
}

// The token of an "Authorization: Bearer <token>" header; empty when there is none.
std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() ||
      !http::EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  return Trim(authorization.substr(kScheme.size()), " ");
}

int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

http::Handler New(Settings settings) {
  // Copies of the handler share one constant Settings, so copying it does not copy the keys or the
  // policy.
  auto shared = std::make_shared<const Settings>(std::move(settings));
  return [shared](http::Context& c) {
    const std::string_view route = c.Route();
    if (route.empty()) return;
    const Rule& rule = shared->policy.For(c.Method(), route);
    if (rule.open) return;
    const std::string_view authorization = c.Header("Authorization");
    const std::string_view token = BearerToken(authorization);
    if (token.empty()) {
      // A header that yields no token, such as "Basic abc", is answered as an invalid token; an
      // absent one gets the plain challenge.
      return Unauthorized(c, "a bearer token is required", !authorization.empty());
    }
    auto claims = token::Verify(token, shared->keys, SecondsNow(), shared->leeway.count());
    if (!claims) return Unauthorized(c, claims.error().text, true);
    // The subject is noted before the role check, so it is also on record for a 403.
    c.NoteSubject(claims->subject);
    if (!rule.Allows(claims->role)) {
      return Refuse(c, 403, "the role \"" + claims->role + "\" may not use this route");
    }
  };
}

}  // namespace api::auth
