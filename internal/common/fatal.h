// The last line of a process that ends on a broken invariant. The console, which knows the log
// format, may take over how it is written.
#pragma once

#include <string_view>

namespace api {

// Writes one line for `message` on standard error, in a single write, from any thread.
using FatalWriter = void (*)(std::string_view message);

// Set at start, before any thread but the main one runs; nullptr gives back the plain line.
void SetFatalWriter(FatalWriter writer);

// "[api] [FATAL] <message>" (or the writer's form of it), then abort().
[[noreturn]] void DieWith(std::string_view message);

}  // namespace api
