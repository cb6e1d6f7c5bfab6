// Console output. Until StartConsoleWriter, each message is written at once by the calling
// thread. From then on messages go through a bounded line to one writer thread, so that no
// request waits for the console: a message that does not fit is dropped and counted, and the
// count is reported on standard error once the console takes output again. Either way a message
// reaches its stream whole and in order, never mixed with another.
//
// Every message has two forms, and the process's log format picks one: its text lines (the
// default), or one JSON object on one line: {"time", "level", "message", then its own fields}.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace api {

enum class LogFormat { kText, kJson };

// Set once at start, before any thread but the main one runs.
void SetLogFormat(LogFormat format);
LogFormat CurrentLogFormat();
inline bool JsonLogs() { return CurrentLogFormat() == LogFormat::kJson; }

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };

// A member of a JSON line after "message"; a span of texts is written as an array.
struct LogField {
  std::string_view name;
  std::variant<std::string_view, int64_t, double, std::span<const std::string>> value;
};

// One message in both forms. `text` is written as it is (it holds its own line ends); `message`
// and `fields` make the JSON line, stamped with the time of the call (RFC 3339, UTC, to the
// millisecond). Control characters and bytes that are not UTF-8 are escaped there.
struct LogEntry {
  LogEntry(Level level_, std::string_view text_, std::string_view message_,
           std::span<const LogField> fields_ = {})
      : level(level_), text(text_), message(message_), fields(fields_) {}

  Level level;
  std::string_view text;
  std::string_view message;
  std::span<const LogField> fields;
};

void LogStdout(const LogEntry& entry);
void LogStderr(const LogEntry& entry);

// The JSON line of `entry` stamped with `now`, line feed included.
std::string JsonLine(const LogEntry& entry, std::chrono::system_clock::time_point now);

// Starts the writer thread (once) and keeps a console reader that went away from ending the
// process (SIGPIPE is ignored). What is still queued at exit is written within a short time.
void StartConsoleWriter();

// Waits until every queued message was written, or `timeout` passed; false then.
bool FlushConsole(std::chrono::milliseconds timeout);

// A line of its own on standard output ("Rodando..."), at level info.
void PrintLine(std::string_view line);

// Debug mode only: each line of `message` on standard output behind the "[api-debug] " tag
// (empty lines stay empty); a line feed ends the message when it has none. As JSON, at level
// debug, the message without its empty lines at either end.
void DebugPrint(std::string_view message);
// The same with "[WARNING] " in front of the message, at level warning.
void DebugWarning(std::string_view message);

// "[api] [WARNING] <message>" on standard error.
void PrintWarning(std::string_view message);
// "[api] [ERROR] <message>" on standard error, in every mode.
void PrintFault(std::string_view message);
// Every mode: "[api-debug] [ERROR] <text>" in debug mode, "[api] [ERROR] <text>" otherwise, on
// standard error. For failures that end the process.
void PrintError(std::string_view text);

}  // namespace api
