// The texts that connection and statement failures carry.
#pragma once

#include <string>
#include <string_view>

namespace api::pg {

// The text of a connection on a broken or lost session that the server said nothing about.
inline constexpr std::string_view kBadConnection = "driver: bad connection";

// "postgres: " + the first line of `message`, trimmed.
std::string ServerFailure(std::string_view message);

// The server's message in a libpq report: the first line shaped "SEVERITY:  <message>" (an
// upper-case word, a colon and two blanks), without the severity; empty when there is none.
std::string_view ServerMessageIn(std::string_view report);

// Maps libpq's report of a failed connection attempt to one line:
//   server refusal ("... failed: FATAL:  <message>")  -> "postgres: <message>"
//   operating-system connect error                   -> "connecting over tcp to <host>:<port>: <reason>"
//   host name that does not resolve                  -> "connecting over tcp to <host>:<port>: no such host"
//   anything else libpq found in the exchange        -> "postgres: <libpq's description>"
// `host` and `port` are the attempt's effective settings; a host that starts with '/' is a
// socket directory.
std::string ConnectFailure(std::string_view message, std::string_view host, std::string_view port);

// Maps libpq's complaint about an unreadable connection string; the text repeats none of its words.
std::string ConnInfoFailure(std::string_view message);

}  // namespace api::pg
