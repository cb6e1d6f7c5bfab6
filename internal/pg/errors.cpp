/*
 * Turns libpq's reports, often several lines long, into the one-line texts that failures carry. A
 * connection report is cut to its first line and then sorted by its wording: an unresolved host, a
 * failed attempt, or anything else. Reasons from the operating system or the resolver are joined
 * to the address that was tried, while the server's own message loses its severity word and gets
 * the "postgres: " prefix. No state is kept between calls, and ServerMessageIn returns a view into
 * the caller's report.
 */
#include "internal/pg/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/common/text.h"

namespace api::pg {
namespace {

std::string_view FirstLine(std::string_view s) {
  // With no newline find gives npos, and substr then takes the whole text.
  return Trim(s.substr(0, s.find('\n')), " \t\n\v\f\r");
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// "FATAL:  <message>" (the server's severity word, a colon and two blanks): the message.
bool TakeServerMessage(std::string_view& s) {
  // `s` is changed only on success, so after a false the caller can go on with the same view.
  const size_t colon = s.find(":  ");
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : s.substr(0, colon)) {
    if (c < 'A' || c > 'Z') return false;
  }
  s.remove_prefix(colon + 3);
  return true;
}

// Whether `reason` is the operating system's text for a failed connect().
bool IsSystemConnectError(std::string_view reason) {
  // The reason has to equal one of this process's strerror texts in full; a mere prefix does not
  // count.
  for (int e : {ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT, EADDRNOTAVAIL, ECONNRESET,
                ECONNABORTED, EACCES, EPERM, ENOENT, EHOSTDOWN, ENETDOWN, EAFNOSUPPORT}) {
    if (reason == std::strerror(e)) return true;
  }
  return reason == "timeout expired";
}

std::string Address(std::string_view host, std::string_view port) {
  if (port.empty()) port = "5432";
  if (StartsWith(host, "/")) return fmt::format("unix to {}/.s.PGSQL.{}", host, port);
  // A colon means an IPv6 literal, and the brackets keep its colons apart from the port's: "::1"
  // gives "[::1]:5432".
  if (host.find(':') != std::string_view::npos) return fmt::format("tcp to [{}]:{}", host, port);
  return fmt::format("tcp to {}:{}", host, port);
}

}  // namespace

namespace {

// libpq's connection report appends the statement position to the message line.
std::string_view WithoutPosition(std::string_view line) {
  constexpr std::string_view kAt = " at character ";
  const size_t at = line.rfind(kAt);
  // Nothing after the marker would pass the digit test below, as an empty text has no non-digit,
  // so that case is turned away here.
  if (at == std::string_view::npos || at + kAt.size() == line.size()) return line;
  const std::string_view digits = line.substr(at + kAt.size());
  const bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos;
  return all_digits ? line.substr(0, at) : line;
}

}  // namespace

std::string_view ServerMessageIn(std::string_view report) {
  while (!report.empty()) {
    std::string_view line = report.substr(0, report.find('\n'));
    // The +1 skips the newline; min covers a last line that has none.
    report.remove_prefix(std::min(report.size(), line.size() + 1));
    if (TakeServerMessage(line)) return WithoutPosition(FirstLine(line));
  }
  return {};
}

std::string ServerFailure(std::string_view message) {
  return fmt::format("postgres: {}", FirstLine(message));
}

std::string ConnectFailure(std::string_view message, std::string_view host, std::string_view port) {
  std::string_view line = FirstLine(message);
  constexpr std::string_view kUnresolved = "could not translate host name ";
  if (StartsWith(line, kUnresolved)) {
    std::string_view reason = line.substr(line.rfind(": ") + 2);
    const bool unknown = reason == "Name or service not known" ||
                         reason == "No address associated with hostname";
    return fmt::format("connecting over {}: {}", Address(host, port),
                       unknown ? std::string("no such host") : LowerFirst(reason));
  }
  // libpq reports each attempt as 'connection to server at "<host>" ..., port <p> failed: <why>'.
  if (const size_t at = line.find(" failed: ");
      StartsWith(line, "connection to server ") && at != std::string_view::npos) {
    std::string_view why = line.substr(at + std::string_view(" failed: ").size());
    // The server's message is looked for first, so a refusal never gets the address form.
    if (TakeServerMessage(why)) return ServerFailure(why);
    if (IsSystemConnectError(why)) {
      return fmt::format("connecting over {}: {}", Address(host, port), LowerFirst(why));
    }
    return ServerFailure(why);
  }
  std::string_view why = line;
  TakeServerMessage(why);
  return ServerFailure(why);
}

std::string ConnInfoFailure(std::string_view message) {
  const std::string_view line = FirstLine(message);
  // libpq's line quotes the word it stopped at, which may be a piece of a password, so a fixed
  // text replaces it.
  if (StartsWith(line, "missing \"=\" after")) {
    return "connection string: a keyword is not followed by \"=\"";
  }
  if (StartsWith(line, "unterminated quoted string")) {
    return "unterminated quoted string literal in connection string";
  }
  return fmt::format("connection string: {}", line);
}

}  // namespace api::pg
