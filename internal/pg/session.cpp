#include "internal/pg/session.h"

#include <charconv>
#include <cstdint>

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
  std::string text = err != nullptr ? ConnInfoFailure(err) : ServerFailure("out of memory");
  PQfreemem(err);
  return Fail(std::move(text));
}

ConnectParams ConnectParamsFor(const std::string& conninfo) {
  return ConnectParams{
      .keywords = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                   "dbname", "client_encoding", nullptr},
      .values = {"1", "30", "10", "3", conninfo.c_str(), "UTF8", nullptr},
  };
}

Status CheckSettings(std::string_view date_style, std::string_view extra_float_digits) {
  if (!date_style.starts_with("ISO")) {
    return Fail(fmt::format(
        "database: the server's DateStyle is \"{}\"; the service reads dates in ISO form "
        "(set DateStyle to 'ISO, MDY' for its role or database)",
        date_style));
  }
  int digits = 0;
  const auto [end, ec] = std::from_chars(
      extra_float_digits.data(), extra_float_digits.data() + extra_float_digits.size(), digits);
  if (ec != std::errc() || digits < 1) {
    return Fail(fmt::format(
        "database: the server's extra_float_digits is \"{}\"; the service needs 1 or more "
        "(shortest exact floats)",
        extra_float_digits));
  }
  return Ok();
}

std::string StatementName(std::string_view sql) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : sql) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("s_{:016x}", hash);
}

std::string ConnectFailureOf(PGconn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return ConnectFailure(PQerrorMessage(conn), host != nullptr ? host : "",
                        port != nullptr ? port : "");
}

std::string StatementFailure(PGconn* conn, const PGresult* r) {
  if (r != nullptr) {
    if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) {
      return ServerFailure(primary);
    }
  }
  if (const std::string_view said = ServerMessageIn(PQerrorMessage(conn)); !said.empty()) {
    return ServerFailure(said);
  }
  if (PQstatus(conn) == CONNECTION_BAD) return std::string(kBadConnection);
  const char* message = r != nullptr ? PQresultErrorMessage(r) : "";
  if (*message == '\0') message = PQerrorMessage(conn);
  return ServerFailure(message);
}

}  // namespace api::pg
