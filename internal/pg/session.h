// One PostgreSQL session over libpq: opening and proving it, running statements on it, and
// telling whether it can still be used.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/common/error.h"
#include "internal/pg/columns.h"
#include "internal/pg/result.h"
#include "internal/pg/values.h"

namespace api::pg {

class Session {
 public:
  // Connects with `conninfo` (keyword/value string), announcing UTF8 and ISO dates, then checks
  // that floats come with their shortest exact digits and dates in ISO form, setting both for
  // the session when the server says otherwise. Fails with the mapped connection text.
  static Result<std::unique_ptr<Session>> Open(const std::string& conninfo);

  const std::string& ConnInfo() const { return conninfo_; }

  // Checks the parameters, then executes `sql` once. With `cache` the statement is prepared once
  // per session under a name derived from its text; without, the unnamed statement is sent
  // with its parameters in one round trip.
  Status Exec(std::string_view sql, std::span<const Param> params, bool cache);

  // Runs a query with text results and calls `row` for each row (only the first with
  // `first_only`) with the row's columns; the first failing call ends the query with its error.
  using RowReader = std::function<Status(std::span<const ColumnValue>)>;
  Status Query(std::string_view sql, std::span<const Param> params, bool first_only,
               const RowReader& row);

  // The session ended, or the server left something on the socket while it was idle (a session
  // that the server terminated leaves a message or end-of-file there). No round trip.
  bool Broken() const;
  // Open and outside any transaction, with nothing pending.
  bool Idle() const;

 private:
  Session(ConnPtr conn, std::string conninfo) : conn_(std::move(conn)), conninfo_(std::move(conninfo)) {}
  Status CheckSettings();
  Result<std::string> Prepared(std::string_view sql);

  ConnPtr conn_;
  std::string conninfo_;
  std::unordered_set<std::string> prepared_;  // names of the statements prepared on this session
};

}  // namespace api::pg
