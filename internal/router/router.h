#pragma once

namespace api::router {

// Builds the HTTP engine and its middleware chain, registers the routes and serves on ":" + PORT
// (8080 when unset). Returns only when listening or serving fails.
void Initialize();

}  // namespace api::router
