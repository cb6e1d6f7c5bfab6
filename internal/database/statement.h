// One statement of one request on its way through a session, what the session found out about it
// when its segment ended, and what is done next. Internal to the database layer.
//
// Threads: a statement belongs to the handle's coroutine that made it; while it is in flight the
// session (on the same loop) fills in `progress`.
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

// What a store operation states about its statement. Only reads may share a Sync (and so an
// implicit transaction) with other reads, and only reads are sent again once they may have run.
enum class Intent { kRead, kWrite };

// Called once per row (only for the first with `first_only`), in order, with the row's columns.
// A failure ends the reading: later rows are dropped and the statement fails with it.
using RowReader = std::function<Status(std::span<const pg::ColumnValue> row)>;

// Why a statement ended, as far as sending it again is concerned.
enum class Cause {
  kDone,             // succeeded, or failed in a way that sending again would not change
  kNameMissing,      // its prepared name is not on the server session (a pooler moved it)
  kNameTaken,        // its name was prepared there already, by another client of a pooler
  kPreparedAgainst,  // what it was prepared against changed (a table's columns)
  kStrayCancel,      // cancelled by a cancel request meant for the statement before it
  kSkipped,          // the server skipped it: another read of its group failed first
  kLost,             // the session ended before its outcome arrived
  kReadOnly,         // refused by a server that takes no writes (a standby): it did not run
};

struct Outcome {
  Status status = Ok();
  Cause cause = Cause::kDone;
  bool may_have_run = true;  // it was handed to the client library (it may have reached the server)
  bool rows_seen = false;    // rows were handed to the reader
};

struct Statement {
  std::string sql;
  std::string name;  // prepared name; empty for the unnamed statement
  pg::ParamTexts params;
  std::optional<Error> param_error;  // reported once the statement itself has been prepared
  Intent intent = Intent::kWrite;
  bool first_only = false;
  RowReader rows;      // null: the rows, if any, are not read
  bool alone = false;  // a read that travels in a segment of its own (never skipped for another)
  // A quick read sent just ahead of its own statement (Handle::Lead): never the statement that a
  // session is said to wait on.
  bool lead = false;
  // When its whole wait ends, from the moment it was asked for: a wait for a session, sends
  // again, its turn on a session and its run all count (DB_STATEMENT_TIMEOUT_MS). Past it, the
  // statement fails without being sent, or is cancelled where it runs or once its turn comes.
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();

  bool is_list() const { return rows && !first_only; }
  bool groups() const { return intent == Intent::kRead && !alone; }

  // On a session, from its Run to its outcome (each send ends exactly once; checked).
  bool in_flight = false;
  // What happened to it on its latest send; cleared before each send.
  struct Progress {
    bool handed = false;  // given to libpq
    bool prepare_sent = false;
    bool rows_seen = false;
    bool aborted = false;    // skipped by the server
    bool cancelled = false;  // a cancel request was sent for it (it ran past its time)
    std::optional<Error> prepare_failure;
    std::string prepare_state;
    std::optional<Error> failure;
    std::string failure_state;
  } progress;

  std::function<void(Outcome)> done;  // resumes the handle's coroutine
};

// The failure of a statement whose whole wait outlasted `timeout`.
Error RanTooLong(std::chrono::milliseconds timeout);

// How many times a statement has been sent again, and why.
struct Tries {
  int unnamed = 0;  // after a prepared-name trouble
  int cancels = 0;  // after a stray cancel
  int skips = 0;    // after being skipped
  int lost = 0;     // after the session was lost
  int read_only = 0;  // after a server refused it as read-only
};

enum class Next {
  kDone,          // the outcome stands
  kAgain,         // send it again as it was
  kAgainUnnamed,  // send it again as the unnamed statement
  kAgainAlone,    // send it again in a segment of its own
  kAgainOnFresh,  // send it again on another session, the freshly opened one if it can
};

// What is done after `outcome` of a statement of `intent` that was tried `tries` times (counted
// in here). A write that may have reached the server is never sent again; a read, or anything
// that certainly never left, is sent again after its session was lost, up to three tries in all.
// A statement refused as read-only did not run (its session, on a standby now, is dropped): it
// goes twice more at most, each time on a freshly opened session.
Next AfterOutcome(const Outcome& outcome, Intent intent, Tries& tries);

}  // namespace api::database
