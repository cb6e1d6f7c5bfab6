#pragma once

#include "internal/common/error.h"
#include "internal/http/settings.h"

namespace api::router {

// Builds the HTTP engine with `settings` and its middleware chain, registers the routes and
// serves. Returns the failure when listening or serving fails (the engine has printed
// it), or success after an orderly shutdown on SIGTERM or SIGINT.
Status Initialize(http::Settings settings);

}  // namespace api::router
