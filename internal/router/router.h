#pragma once

namespace api::router {

// Builds the HTTP engine and its middleware chain, registers the routes and serves on ":" + PORT
// (8080 when unset). Returns when listening or serving fails, or after an orderly shutdown on
// SIGTERM or SIGINT.
void Initialize();

}  // namespace api::router
