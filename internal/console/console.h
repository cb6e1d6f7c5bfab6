// Console output. Until StartConsoleWriter, each message is written at once by the calling
// thread. From then on messages go through a bounded line to one writer thread, so that no
// request waits for the console: a message that does not fit is dropped and counted, and the
// count is reported on standard error once the console takes output again. Either way a message
// reaches its stream whole and in order, never mixed with another.
#pragma once

#include <chrono>
#include <string_view>

namespace api {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Starts the writer thread (once) and keeps a console reader that went away from ending the
// process (SIGPIPE is ignored). What is still queued at exit is written within a short time.
void StartConsoleWriter();

// Waits until every queued message was written, or `timeout` passed; false then.
bool FlushConsole(std::chrono::milliseconds timeout);

// Debug mode only: each line of `message` on standard output behind the "[api-debug] " tag
// (empty lines stay empty); a line feed ends the message when it has none.
void DebugPrint(std::string_view message);
// Every mode: "[api-debug] [ERROR] <text>" in debug mode, "[api] [ERROR] <text>" otherwise, on
// standard error. For failures that end the process.
void PrintError(std::string_view text);

}  // namespace api
