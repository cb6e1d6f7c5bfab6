/*
 * Reports an answer with a 5xx status on standard error. CauseOf settles on one cause, and
 * LogFailure sends it either as FailureLine's text or, for JSON logs, as a message with separate
 * fields. The text form escapes control characters to stay on one line; the JSON form hands the
 * cause over as it is.
 */
#include "internal/http/failure_line.h"

#include <fmt/format.h>

#include <cstdint>

#include "internal/common/quote.h"
#include "internal/console/console.h"
#include "internal/json/unescape.h"

namespace api::http {
namespace {

constexpr std::string_view kMessageStart = R"({"message":")";
constexpr std::string_view kMessageEnd = R"("})";

// The text of a {"message":"..."} body as the handlers write it; empty for any other body.
std::string MessageOf(std::string_view body) {
  // The size test comes first because start and end can share a quote: {"message":"} passes both
  // other tests with 13 characters, yet the two parts need 14, and the subtraction below would
  // wrap around.
  if (body.size() < kMessageStart.size() + kMessageEnd.size() || !body.starts_with(kMessageStart) ||
      !body.ends_with(kMessageEnd)) {
    return {};
  }
  const std::string_view raw =
      body.substr(kMessageStart.size(), body.size() - kMessageStart.size() - kMessageEnd.size());
  // An unescaped quote inside would mean the body is some other object.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      // Steps over the escaped character, so the quote in \" is not taken for a bare one and the
      // second backslash of a pair escapes nothing.
      ++i;
    } else if (raw[i] == '"') {
      // For {"message":"a","x":"b"} the middle part is a","x":"b, and its bare quote gives it
      // away.
      return {};
    }
  }
  std::string text;
  json::Unescape(raw, text);
  return text;
}

// `text` with line breaks and other control characters escaped (\n, \r, \t, \xHH).
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // The unsigned cast in the test matters: where char is signed, bytes from 0x80 up are
      // negative, and UTF-8 text would be escaped here too.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string CauseOf(const Answer& answer, std::string_view fault,
                    const std::vector<std::string>& errors) {
  // An empty message counts as none, so the search goes on to the fault and then to the error
  // lines.
  if (std::string message = MessageOf(answer.body); !message.empty()) return message;
  if (!fault.empty()) return "panic recovered: " + std::string(fault);
  std::string joined;
  // Several errors become one text, such as "first; second".
  for (const std::string& error : errors) joined += (joined.empty() ? "" : "; ") + error;
  if (!joined.empty()) return joined;
  return "no cause was given";
}

}  // namespace

std::string FailureLine(const Request& request, const Answer& answer, std::string_view fault,
                        const std::vector<std::string>& errors) {
  if (answer.status < 500) return {};
  const std::string id = request.id.empty() ? "" : " id=" + request.id;
  // Method and cause go through OneLine and the path through Quote, as a raw line feed in the
  // method or the cause would split the entry.
  return fmt::format("[api] [ERROR] {} {} {}{}: {}\n", answer.status, OneLine(request.method),
                     Quote(request.path), id, OneLine(CauseOf(answer, fault, errors)));
}

void LogFailure(const Request& request, const Answer& answer, std::string_view fault,
                const std::vector<std::string>& errors) {
  if (answer.status < 500) return;
  if (!JsonLogs()) {
    return LogStderr({Level::kError, FailureLine(request, answer, fault, errors), {}});
  }
  const std::string cause = CauseOf(answer, fault, errors);
  const LogField fields[] = {
      {"status", int64_t{answer.status}},
      {"method", request.method},
      {"path", request.path},
      {"request_id", request.id},
  };
  // Text line empty and message set, the reverse of the text branch above.
  LogStderr({Level::kError, {}, cause, fields});
}

}  // namespace api::http
