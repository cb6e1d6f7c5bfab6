// What each layer takes of the service's settings: the one place they are mapped into the
// engine's and the database pool's options.
#pragma once

#include <optional>

#include "config/settings.h"
#include "internal/auth/bearer.h"
#include "internal/common/error.h"
#include "internal/controllers/list_request.h"
#include "internal/controllers/login_throttle.h"
#include "internal/controllers/login_token.h"
#include "internal/database/options.h"
#include "internal/http/settings.h"

namespace api::options {

// The HTTP engine's settings (the admin listener's among them).
http::Settings EngineOptions(const config::Settings& settings);

// The database pool's settings, shared by the engine's I/O threads.
database::PoolSettings PoolOptions(const config::Settings& settings);

// Access control when AUTH=token, nullopt when off: the keys (a file's content wins over the
// text), the policy and the leeway. Fails, naming the setting, when the key is missing or shorter
// than token::kShortestKey, a key file cannot be read, or the policy does not read.
Result<std::optional<auth::Settings>> AccessOptions(const config::Settings& settings);

// What a login needs to sign tokens; nullopt when AUTH is off.
std::optional<controllers::LoginTokens> LoginTokenOptions(const config::Settings& settings,
                                                          const auth::Settings& access);

// The lists' page bound.
controllers::ListSettings ListOptions(const config::Settings& settings);

// The limits on failed logins.
controllers::LoginThrottleSettings LoginThrottleOptions(const config::Settings& settings);

}  // namespace api::options
