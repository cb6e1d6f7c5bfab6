#include "internal/pg/session.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "internal/pg/errors.h"
#include "internal/pg/params.h"

namespace api::pg {
namespace {

// Sessions announce ISO dates in their start-up message. libpq takes that setting only from
// PGDATESTYLE; unlike the "options" parameter, poolers accept it and keep it per client. Set
// before main, while the process has one thread.
const bool kDateStyleAnnounced = [] {
  ::setenv("PGDATESTYLE", "ISO, MDY", 1);
  return true;
}();

// A prepared statement's name stands for its SQL text on every session: a pooler that hands a
// session's statements to another server session can then only find the same text, or none.
std::string StatementName(std::string_view sql) {
  uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
  for (const unsigned char c : sql) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("s_{:016x}", hash);
}

bool HasState(const PGresult* r, std::string_view sqlstate) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && sqlstate == state;
}

constexpr std::string_view kDuplicateStatement = "42P05";
constexpr std::string_view kUnknownStatement = "26000";

// Reads the connection string up front so that its syntax errors get their own texts.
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

std::string ConnectFailureOf(PGconn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return ConnectFailure(PQerrorMessage(conn), host != nullptr ? host : "",
                        port != nullptr ? port : "");
}

bool Succeeded(const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  return r != nullptr && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
}

// A failed statement: the server's primary message when it sent one (a session that the server
// ends leaves its message in the connection's report, the result only tells of the lost
// connection); a session that ended without one is a bad connection; else libpq's own words.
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

}  // namespace

Result<std::unique_ptr<Session>> Session::Open(const std::string& conninfo) {
  if (auto s = CheckConnInfo(conninfo); !s) return std::unexpected(s.error());
  const char* keywords[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", nullptr};
  ConnPtr conn(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
  if (conn == nullptr) return Fail(ServerFailure("out of memory"));
  if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(ConnectFailureOf(conn.get()));
  std::unique_ptr<Session> session(new Session(std::move(conn), conninfo));
  if (auto s = session->CheckSettings(); !s) return std::unexpected(s.error());
  return session;
}

// Doubles as the first round trip that proves the session. A server (or a role or database
// setting) that rounds floats or writes dates otherwise is corrected for this session.
Status Session::CheckSettings() {
  ResultPtr r(PQexec(conn_.get(), "SHOW extra_float_digits"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
    return Fail(StatementFailure(conn_.get(), r.get()));
  }
  // From server version 12 on, any value above 0 gives the shortest exact digits.
  const int needed = PQserverVersion(conn_.get()) >= 120000 ? 1 : 3;
  const bool exact_floats = std::atoi(PQgetvalue(r.get(), 0, 0)) >= needed;
  const char* datestyle = PQparameterStatus(conn_.get(), "DateStyle");
  const bool iso_dates = datestyle != nullptr && std::string_view(datestyle).starts_with("ISO");
  if (exact_floats && iso_dates) return Ok();
  ResultPtr set(PQexec(conn_.get(), "SET extra_float_digits = 3; SET DateStyle = 'ISO, MDY'"));
  if (!Succeeded(set.get())) return Fail(StatementFailure(conn_.get(), set.get()));
  return Ok();
}

Result<std::string> Session::Prepared(std::string_view sql) {
  std::string name = StatementName(sql);
  if (prepared_.contains(name)) return name;
  const std::string text(sql);
  ResultPtr r(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr));
  if (!Succeeded(r.get()) && !HasState(r.get(), kDuplicateStatement)) {
    return Fail(StatementFailure(conn_.get(), r.get()));
  }
  prepared_.insert(name);
  return name;
}

Status Session::Exec(std::string_view sql, std::span<const Param> params, bool cache) {
  const std::string text(sql);
  if (cache) {
    auto name = Prepared(sql);
    if (!name) return std::unexpected(name.error());
    auto texts = ParamTexts::From(params);
    if (!texts) return std::unexpected(texts.error());
    ResultPtr r(PQexecPrepared(conn_.get(), name->c_str(), texts->Count(), texts->Values(),
                               nullptr, nullptr, 0));
    if (HasState(r.get(), kUnknownStatement)) prepared_.erase(*name);
    if (!Succeeded(r.get())) return Fail(StatementFailure(conn_.get(), r.get()));
    return Ok();
  }
  auto texts = ParamTexts::From(params);
  if (!texts) {
    // A statement's own failure is reported before its parameters'. Parsing it alone runs
    // nothing.
    ResultPtr parsed(PQprepare(conn_.get(), "", text.c_str(), 0, nullptr));
    if (!Succeeded(parsed.get())) return Fail(StatementFailure(conn_.get(), parsed.get()));
    return std::unexpected(texts.error());
  }
  // The unnamed statement travels with its parameters in one message batch and one sync.
  ResultPtr r(PQexecParams(conn_.get(), text.c_str(), texts->Count(), nullptr, texts->Values(),
                           nullptr, nullptr, 0));
  if (!Succeeded(r.get())) return Fail(StatementFailure(conn_.get(), r.get()));
  return Ok();
}

Status Session::Query(std::string_view sql, std::span<const Param> params, bool first_only,
                      const RowReader& row) {
  auto texts = ParamTexts::From(params);
  if (!texts) return std::unexpected(texts.error());
  const std::string text(sql);
  ResultPtr r(PQexecParams(conn_.get(), text.c_str(), texts->Count(), nullptr, texts->Values(),
                           nullptr, nullptr, 0));
  if (!Succeeded(r.get())) return Fail(StatementFailure(conn_.get(), r.get()));
  const PGresult* res = r.get();
  const int rows = first_only ? std::min(PQntuples(res), 1) : PQntuples(res);
  const int fields = PQnfields(res);
  std::vector<ColumnValue> columns(static_cast<size_t>(fields));
  for (int i = 0; i < rows; ++i) {
    for (int f = 0; f < fields; ++f) {
      columns[f] = ColumnValue{
          .type = PQftype(res, f),
          .name = PQfname(res, f),
          .null = PQgetisnull(res, i, f) != 0,
          .text = std::string_view(PQgetvalue(res, i, f),
                                   static_cast<size_t>(PQgetlength(res, i, f))),
      };
    }
    if (auto s = row(columns); !s) return s;
  }
  return Ok();
}

bool Session::Broken() const {
  if (PQstatus(conn_.get()) != CONNECTION_OK) return true;
  pollfd p{.fd = PQsocket(conn_.get()), .events = POLLIN, .revents = 0};
  if (p.fd < 0) return true;
  return poll(&p, 1, 0) != 0;
}

bool Session::Idle() const {
  return PQstatus(conn_.get()) == CONNECTION_OK &&
         PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

}  // namespace api::pg
