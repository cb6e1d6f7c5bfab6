#include "internal/pg/session.h"

#include <poll.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/pg/errors.h"
#include "internal/pg/params.h"

namespace api::pg {
namespace {

// Every session reads dates in ISO form and floats with their shortest exact digits.
constexpr const char* kSessionOptions = "-c datestyle=ISO,MDY -c extra_float_digits=2";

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
  const char* keywords[] = {"dbname", "client_encoding", "options", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", kSessionOptions, nullptr};
  ConnPtr conn(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
  if (conn == nullptr) return Fail(ServerFailure("out of memory"));
  if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(ConnectFailureOf(conn.get()));
  std::unique_ptr<Session> session(new Session(std::move(conn), conninfo));
  if (auto s = session->Ping(); !s) return std::unexpected(s.error());
  return session;
}

Status Session::Ping() {
  ResultPtr r(PQexec(conn_.get(), ";"));
  if (PQresultStatus(r.get()) != PGRES_EMPTY_QUERY) return Fail(std::string(kBadConnection));
  return Ok();
}

Result<std::string> Session::Prepared(std::string_view sql, bool cache) {
  std::string text(sql);
  std::string name;
  if (cache) {
    if (auto it = statements_.find(text); it != statements_.end()) return it->second;
    name = fmt::format("s{}", statements_.size() + 1);
  }
  ResultPtr r(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr));
  if (!Succeeded(r.get())) return Fail(StatementFailure(conn_.get(), r.get()));
  if (cache) statements_.emplace(std::move(text), name);
  return name;
}

Status Session::Exec(std::string_view sql, std::span<const Param> params, bool cache) {
  auto name = Prepared(sql, cache);
  if (!name) return std::unexpected(name.error());
  auto texts = ParamTexts::From(params);
  if (!texts) return std::unexpected(texts.error());
  ResultPtr r(PQexecPrepared(conn_.get(), name->c_str(), texts->Count(), texts->Values(), nullptr,
                             nullptr, 0));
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
