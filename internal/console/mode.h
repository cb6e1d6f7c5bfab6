// The process's mode, set once when the process starts, before any thread runs: debug (the
// default; start-up lines), release or test (quiet like release).
#pragma once

namespace api {

enum class Mode { kDebug, kRelease, kTest };

void SetMode(Mode mode);
Mode CurrentMode();
bool IsDebugMode();

}  // namespace api
