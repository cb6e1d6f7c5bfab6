/*
 * Builds the text of an HTTP/1 answer: status line, headers, an empty line and, in
 * SerializeAnswer, the body. SerializeHead and BodyFollows both judge by WireStatus and
 * BodyAllowed, so the announced length and the decision to send a body rest on the same status. A
 * caller that writes the body itself takes the head first and asks BodyFollows whether to go on.
 * The one state kept between calls is each thread's last Date text.
 */
#include "internal/http/wire.h"

#include <fmt/format.h>

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "internal/http/header_name.h"

namespace api::http {
namespace {

std::string_view ReasonPhrase(int status) {
  namespace bh = boost::beast::http;
  // Codes Boost does not list, such as 299, come back as unknown and get an empty phrase; the
  // space after the number stays.
  const bh::status known = bh::int_to_status(static_cast<unsigned>(status));
  if (known == bh::status::unknown) return {};
  const auto reason = bh::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A name that is not a token is dropped and line breaks in a value become spaces, so a header
// set from request data cannot start a new header line.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (!IsValidHeaderName(name)) return;
  out.append(name).append(": ");
  const auto line_break = [](char c) { return c == '\r' || c == '\n'; };
  // Each line break becomes one space and the search goes on in what is left, so "a\r\nb" is
  // written as a, two spaces and b.
  for (auto at = std::ranges::find_if(value, line_break); at != value.end();
       at = std::ranges::find_if(value, line_break)) {
    const auto offset = static_cast<size_t>(at - value.begin());
    out.append(value.substr(0, offset)).push_back(' ');
    value.remove_prefix(offset + 1);
  }
  out.append(value).append("\r\n");
}

// The Date header's text changes once a second: each thread keeps the last one it made.
const std::string& CachedHttpDate(std::time_t t) {
  struct Last {
    std::time_t t = -1;
    std::string text;
  };
  thread_local Last last;
  if (last.t != t) {
    last.text = HttpDate(t);
    last.t = t;
  }
  // Refers to this thread's copy, which the next call may rewrite; SerializeHead copies it into
  // its output at once.
  return last.text;
}

}  // namespace

std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

namespace {

int WireStatus(const Answer& answer) {
  return (answer.status >= 100 && answer.status <= 999) ? answer.status : 500;
}

}  // namespace

bool BodyFollows(const Answer& answer, const WireOptions& options) {
  return BodyAllowed(WireStatus(answer)) && !options.head_request;
}

std::string SerializeAnswer(const Answer& answer, const WireOptions& options) {
  std::string out = SerializeHead(answer, options);
  if (BodyFollows(answer, options)) out += answer.body;
  return out;
}

std::string SerializeHead(const Answer& answer, const WireOptions& options) {
  const int status = WireStatus(answer);
  const bool body_allowed = BodyAllowed(status);
  std::string out;
  out.reserve(256);
  out.append(options.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status)).push_back(' ');
  out.append(ReasonPhrase(status)).append("\r\n");
  for (const auto& [name, value] : answer.headers) {
    // These four are worked out below from how the answer is really sent; passing on the handler's
    // as well could give the client two that disagree.
    if (name == "Content-Length" || name == "Date" || name == "Connection" ||
        name == "Transfer-Encoding")
      continue;
    AppendHeader(out, name, value);
  }
  if (body_allowed && options.chunked) {
    AppendHeader(out, "Transfer-Encoding", "chunked");
  } else if (body_allowed) {
    // Written for HEAD too: it is the size of the body that BodyFollows then holds back.
    AppendHeader(out, "Content-Length", std::to_string(answer.body.size()));
  }
  AppendHeader(out, "Date", CachedHttpDate(std::time(nullptr)));
  // HTTP/1.1 connections stay open unless told otherwise and HTTP/1.0 ones close, so only a
  // departure from that is written.
  if (!options.keep_alive) {
    AppendHeader(out, "Connection", "close");
  } else if (options.version == 10) {
    AppendHeader(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

}  // namespace api::http
