// What each layer takes of the service's settings: the one place they are mapped into the
// engine's and the database pool's options.
#pragma once

#include "config/settings.h"
#include "internal/database/options.h"
#include "internal/http/settings.h"

namespace api::options {

// The HTTP engine's settings (the admin listener's among them).
http::Settings EngineOptions(const config::Settings& settings);

// The database pool's settings, shared by the engine's I/O threads.
database::PoolSettings PoolOptions(const config::Settings& settings);

}  // namespace api::options
