/*
 * Reads API_MODE once and keeps the result for the life of the process; an unknown value ends the
 * process before any mode is returned.
 */
#include "internal/http/mode.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/console.h"

namespace api::http {
namespace {

Mode ModeFromEnvironment() {
  const char* raw = std::getenv("API_MODE");
  const std::string_view value = raw ? raw : "";
  if (value.empty() || value == "debug") return Mode::kDebug;
  if (value == "release") return Mode::kRelease;
  if (value == "test") return Mode::kTest;
  WriteStderr("[api-debug] unknown API_MODE \"" + std::string(value) +
              "\": use one of debug, release, test\n");
  std::exit(1);
}

// Reads the mode while the program's statics are initialised, before main runs.
[[maybe_unused]] const Mode kModeAtStart = CurrentMode();

}  // namespace

Mode CurrentMode() {
  // Initialised by the first call, so a static initialiser in another file may ask before
  // kModeAtStart does.
  static const Mode mode = ModeFromEnvironment();
  return mode;
}

bool IsDebugMode() { return CurrentMode() == Mode::kDebug; }

}  // namespace api::http
