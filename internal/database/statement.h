// One statement of one request on its way through a pipelined session, and what the session
// tells about it when it ends. Internal to the database layer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "internal/common/error.h"
#include "internal/pg/columns.h"
#include "internal/pg/params.h"

namespace api::database {

// Called once per row (only for the first with `first_only`), in order, with the row's columns.
// A failure ends the reading: later rows are dropped and the statement fails with it.
using RowReader = std::function<Status(std::span<const pg::ColumnValue> row)>;

struct Statement {
  std::string sql;
  std::string name;  // prepared name; empty for the unnamed statement
  pg::ParamTexts params;
  std::optional<Error> param_error;  // reported once the statement itself has been prepared
  bool first_only = false;
  RowReader rows;  // null: the rows, if any, are not read
  bool is_list() const { return rows && !first_only; }
  // A list expected to be small is gathered whole by libpq; any other list takes its rows one
  // at a time as they arrive (libpq's single-row mode), so that no large result is held.
  bool gather = false;
  bool row_by_row() const { return is_list() && !gather; }
  size_t row_bytes = 0;  // column bytes read so far
  const void* holder = nullptr;  // the handle that sent it
  // A plain read (SELECT): it may share its segment, and so its implicit transaction, with the
  // reads sent on its session in the same turn of the loop (a group), and then ends when its rows
  // are through, before the group's Sync. Anything else has a segment of its own and ends at its
  // Sync.
  bool read_only = false;

  // Progress on the session.
  enum class Step { kPrepare, kExecute, kSync };
  Step step = Step::kSync;
  bool prepare_sent = false;
  bool execute_sent = false;
  bool syncs = false;  // a Sync of its own follows it (a group's Sync has an entry of its own)
  bool sent = false;   // handed to libpq (a read of an open group waits until the group closes)
  // Times sent again (only when it certainly did not run): once after what it was prepared
  // against changed or its prepared name was missing or already there, once more after a
  // cancel request meant for the statement before it.
  int resends = 0;
  int skips = 0;  // times sent again after being skipped (see `aborted`)
  std::chrono::steady_clock::time_point deadline;  // set when it reaches the head, with a timeout
  bool row_by_row_asked = false;
  bool rows_seen = false;
  bool aborted = false;  // the server skipped the execution (an earlier message of its segment
                         // failed): it certainly did not run
  std::optional<Error> prepare_failure;
  std::string prepare_state;
  std::optional<Error> failure;
  std::string failure_state;

  std::function<void(Status)> done;  // null for the session's own statements
};

}  // namespace api::database
