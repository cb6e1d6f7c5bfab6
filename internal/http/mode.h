// The engine's mode, chosen once from API_MODE when the process starts (before main, so a .env
// file cannot set it): "debug" (the default when unset or empty), "release" or "test" (quiet
// like release). Any other value ends the process with status 1 and a line on standard error.
#pragma once

namespace api::http {

enum class Mode { kDebug, kRelease, kTest };

Mode CurrentMode();
bool IsDebugMode();

}  // namespace api::http
