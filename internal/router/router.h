#pragma once

#include "internal/common/error.h"

namespace api::router {

// Builds the HTTP engine and its middleware chain, registers the routes and serves on ":" + PORT
// (8080 when unset). Returns the failure when listening or serving fails (the engine has printed
// it), or success after an orderly shutdown on SIGTERM or SIGINT.
Status Initialize();

}  // namespace api::router
