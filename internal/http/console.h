// Console output: every message reaches its stream whole, in a single write(2), unbuffered, so
// lines of concurrent requests never mix and a pipe sees them at once.
#pragma once

#include <string_view>

namespace api::http {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Debug mode only: each line of `message` on standard output behind the "[api-debug] " tag
// (empty lines stay empty); a line feed ends the message when it has none.
void DebugPrint(std::string_view message);
// Every mode: "[api-debug] [ERROR] <text>" in debug mode, "[api] [ERROR] <text>" otherwise, on
// standard error. For failures that end the process.
void PrintError(std::string_view text);

}  // namespace api::http
