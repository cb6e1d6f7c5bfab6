#pragma once

#include <optional>

#include "internal/auth/bearer.h"
#include "internal/common/error.h"
#include "internal/http/settings.h"

namespace api::router {

// Builds the HTTP engine with `settings` and its middleware chain, registers the routes and
// serves. Returns the failure when listening or serving fails (the engine has printed
// it), or success after an orderly shutdown on SIGTERM or SIGINT. With `access`, every route
// wants what its policy says (auth/bearer.h); without, the chain is as the API specifies it.
Status Initialize(http::Settings settings, std::optional<auth::Settings> access = std::nullopt);

}  // namespace api::router
