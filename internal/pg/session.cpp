/*
 * Covers the parts of a PostgreSQL session that need no query of their own: it vets the connection
 * string, lays out the start-up parameters, judges the session's settings, names prepared
 * statements and words failures. The functions hold no session themselves. They work on text or on
 * a libpq connection the caller owns, and the one state kept between calls is a small per-thread
 * cache of statement names.
 */
#include "internal/pg/session.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "internal/pg/errors.h"

namespace api::pg {
Status CheckConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options != nullptr) {
    PQconninfoFree(options);
    return Ok();
  }
  // A null result with no message is how libpq reports that memory ran out. The text is built
  // before err is freed, since it is made from that buffer.
  std::string text = err != nullptr ? ConnInfoFailure(err) : ServerFailure("out of memory");
  PQfreemem(err);
  return Fail(ErrorKind::kUnreachable, std::move(text));
}

ConnectParams ConnectParamsFor(const std::string& conninfo) {
  return ConnectParams{
      .keywords = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                   "dbname", "client_encoding", nullptr},
      .values = {"1", "30", "10", "3", conninfo.c_str(), "UTF8", nullptr},
  };
}

bool SettingsAsNeeded(std::string_view date_style, std::string_view extra_float_digits,
                      int server_version) {
  int digits = 0;
  const auto [end, ec] = std::from_chars(
      extra_float_digits.data(), extra_float_digits.data() + extra_float_digits.size(), digits);
  // From server version 12 on, any value above 0 gives the shortest exact digits.
  const int needed = server_version >= 120000 ? 1 : 3;
  // Unreadable or empty digits leave ec set and so count as not as needed. A value of 1 passes at
  // version 120000 but not at 110000, where 3 is required.
  return date_style.starts_with("ISO") && ec == std::errc() && digits >= needed;
}

namespace {

std::string HashedName(std::string_view sql) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : sql) {
    // Without the cast, a byte above 0x7f would sign-extend where char is signed and change the
    // upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("s_{:016x}", hash);
}

}  // namespace

std::string StatementName(std::string_view sql) {
  // A service sends the same few texts again and again: their names are kept per thread.
  struct Known {
    std::string sql;
    std::string name;
  };
  constexpr size_t kKept = 64;
  thread_local std::vector<Known> known;
  for (const Known& k : known) {
    if (k.sql == sql) return k.name;
  }
  std::string name = HashedName(sql);
  // The first 64 texts of a thread stay for its lifetime. Later ones are hashed on each call,
  // which gives the same name.
  if (known.size() < kKept) known.push_back(Known{std::string(sql), name});
  return name;
}

std::string ConnectFailureOf(PGconn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return ConnectFailure(PQerrorMessage(conn), host != nullptr ? host : "",
                        port != nullptr ? port : "");
}

Error StatementFailure(PGconn* conn, const PGresult* r) {
  // A FATAL or PANIC error is the server's last word on the session.
  const char* severity =
      r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  // The non-localized severity is compared because the plain one is translated with the server's
  // language.
  const bool ends_session = severity != nullptr && (std::string_view(severity) == "FATAL" ||
                                                    std::string_view(severity) == "PANIC");
  const ErrorKind kind = ends_session || PQstatus(conn) == CONNECTION_BAD
                             ? ErrorKind::kConnectionLost
                             : ErrorKind::kStatementFailed;
  if (r != nullptr) {
    if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) {
      return Error{ServerFailure(primary), kind};
    }
  }
  if (const std::string_view said = ServerMessageIn(PQerrorMessage(conn)); !said.empty()) {
    return Error{ServerFailure(said), kind};
  }
  if (PQstatus(conn) == CONNECTION_BAD) return Error{std::string(kBadConnection), kind};
  const char* message = r != nullptr ? PQresultErrorMessage(r) : "";
  // A null or wordless result falls back to the connection's message.
  if (*message == '\0') message = PQerrorMessage(conn);
  return Error{ServerFailure(message), kind};
}

}  // namespace api::pg
