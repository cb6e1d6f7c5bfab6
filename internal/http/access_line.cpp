/*
 * Writes one log entry per finished request, either as a text line or as a structured record.
 * LogAccessLine picks the form by JsonLogs: text goes through FormatAccessLine, which builds the
 * padded and optionally coloured line, while the structured form passes the same facts as separate
 * fields. Colour is not decided here but read from the entry's `colored` flag.
 */
#include "internal/http/access_line.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>

#include "internal/common/quote.h"
#include "internal/common/timestamp.h"
#include "internal/console/console.h"
#include "internal/http/duration.h"

namespace api::http {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Numbers start at 01, one line for each error. Null and an empty list both give no text.
std::string ErrorLines(const std::vector<std::string>* errors) {
  std::string out;
  if (errors == nullptr) return out;
  for (size_t i = 0; i < errors->size(); ++i)
    out += fmt::format("Error #{:02}: {}\n", i + 1, (*errors)[i]);
  return out;
}

// Above one minute only whole seconds are worth showing.
std::chrono::nanoseconds ShownLatency(std::chrono::nanoseconds latency) {
  // 61.5 seconds is shown as 61, while exactly one minute passes unchanged.
  if (latency > std::chrono::minutes(1)) return std::chrono::floor<std::chrono::seconds>(latency);
  return latency;
}

}  // namespace

std::string FormatLogTime(std::time_t t) { return LocalTimeStamp(t, " - "); }

bool ColorOutput() {
  const char* term = std::getenv("TERM");
  // Needs a terminal on standard output. An unset TERM does not rule colour out, only the value
  // `dumb` does.
  return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Takes the 5xx codes and also anything outside 100 to 599.
  return "\x1b[97;41m";
}

// The match is exact and case-sensitive, so `get` falls through to the plain reset.
std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

std::string FormatAccessLine(const AccessEntry& e) {
  std::string path(e.path);
  if (!e.raw_query.empty()) path.append("?").append(e.raw_query);
  // Empty without colour, so one format string serves both forms and no escape codes reach plain
  // output.
  const std::string_view reset = e.colored ? kReset : "";
  std::string line;
  line.reserve(160);
  fmt::format_to(std::back_inserter(line),
                 FMT_COMPILE("[api] {} |{} {:>3} {}| {:>13} | {:>15} |{} {:<7} {} {}"),
                 FormatLogTime(e.end_time), e.colored ? StatusColor(e.status) : "", e.status,
                 reset, FormatDuration(ShownLatency(e.latency)), e.client_address,
                 e.colored ? MethodColor(e.method) : "", e.method, reset, Quote(path));
  if (e.request_id_in_text && !e.request_id.empty()) line.append(" | id=").append(e.request_id);
  // Quoted, like the path above, so that control characters in it cannot break up the line.
  if (!e.subject.empty()) line.append(" | sub=").append(Quote(e.subject));
  line.push_back('\n');
  line.append(ErrorLines(e.errors));
  return line;
}

void LogAccessLine(const AccessEntry& e) {
  if (!JsonLogs()) return LogStdout({Level::kInfo, FormatAccessLine(e), {}});
  // Null becomes an empty span, so the single test below covers both a missing and an empty list.
  const std::span<const std::string> errors =
      e.errors == nullptr ? std::span<const std::string>() : std::span(*e.errors);
  const std::string message = fmt::format("{} {} {}", e.method, e.path, e.status);
  std::vector<LogField> fields = {
      {"method", e.method},
      {"path", e.path},
      {"status", int64_t{e.status}},
      {"latency_ms", std::chrono::duration<double, std::milli>(e.latency).count()},
      {"client", e.client_address},
      {"request_id", e.request_id},
      {"bytes_sent", static_cast<int64_t>(e.bytes_sent)},
  };
  // Position 2 puts the query right after the path and before the status. Inserting it must come
  // before any change to the order of the first two fields.
  if (!e.raw_query.empty()) fields.insert(fields.begin() + 2, {"query", e.raw_query});
  if (!e.subject.empty()) fields.push_back({"subject", e.subject});
  if (!errors.empty()) fields.push_back({"errors", errors});
  // The text slot stays empty here and the message and fields are filled, the reverse of the call
  // for plain text.
  LogStdout({Level::kInfo, {}, message, fields});
}

}  // namespace api::http
