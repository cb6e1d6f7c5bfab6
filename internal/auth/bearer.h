// The access control middleware: every routed request needs what the policy says of its route,
// a bearer token (Authorization: Bearer <token>) of an allowed role unless the route is public.
// A missing, malformed, expired or wrongly signed token is answered 401 with
// "WWW-Authenticate: Bearer"; a good token of a role the route does not allow, 403. Both carry
// {"message": ...}. Requests that match no route pass untouched (they get the not-found answer).
// It stands after the cross-origin middleware, so preflights never reach it and its refusals
// carry the cross-origin headers. The access line names the token's subject, never the token.
#pragma once

#include <chrono>

#include "internal/auth/policy.h"
#include "internal/http/chain.h"
#include "internal/token/token.h"

namespace api::auth {

struct Settings {
  token::Keys keys;
  Policy policy;
  std::chrono::seconds leeway{60};  // clock differences forgiven on expiry and issue times
};

http::Handler New(Settings settings);

}  // namespace api::auth
