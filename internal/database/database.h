// The per-request database handle and the four shapes of store operation run on it. Every
// operation is a coroutine: it sends its statement on a session of the calling thread's event
// loop and resumes the caller when the statement has ended, without blocking the thread.
//
// Threads: a handle belongs to the loop it was made on and is used there alone (asserted). The
// process's pool (OpenPool) may be replaced or closed from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/options.h"
#include "internal/database/statement.h"
#include "internal/pg/columns.h"
#include "internal/pg/values.h"
#include "internal/record/record.h"

namespace api::database {

// A statement parameter, sent in text form; the server infers its type.
using Param = pg::Param;

// Where one result column goes: a field of `kind` at `ptr`. `nullable` (signed only) reads NULL
// as 0 instead of failing.
using Dest = pg::Dest;

// A list row as it came, with the destinations that read it into a record (see pg::ReadColumns).
using RecordRow = pg::RecordRow;

// Receives the rows of a list one at a time, as they are read, each as it came; the sink reads
// the row itself, the way pg::ReadColumns does, and gives its failure. A plain callable of
// `const R&` makes the usual sink: each row read into an R, valid only during the call.
template <class R>
struct RowSink {
  template <class F>
    requires std::is_invocable_v<F&, const R&>
  RowSink(F each)  // NOLINT: a plain callable is the usual sink
      : row([each = std::move(each)](const RecordRow& r) mutable -> Status {
          if (auto read = pg::ReadColumns(r.columns, r.dests); !read) return read;
          each(*static_cast<const R*>(r.record));
          return Ok();
        }) {}
  static RowSink Rows(std::function<Status(const RecordRow&)> f) { return RowSink(std::move(f)); }

  std::function<Status(const RecordRow&)> row;

 private:
  explicit RowSink(std::function<Status(const RecordRow&)> f) : row(std::move(f)) {}
};

// How a read travels on its session: with the other reads of its turn, or alone.
enum class Travel { kGrouped, kAlone };

class LoopPool;
class Link;

// A request's database handle. Move-only; closing it (or destroying it) ends it. Each write is
// its own implicit transaction; reads (as the store operation states) sent on one session in the
// same turn of the loop share one. Every statement gets its own outcome: one that failed for
// another's sake, or never left, is sent again; a read whose session was lost is sent again (three
// tries in all, the last on a freshly opened session); a write that may have reached the server
// is never sent twice.
class Handle {
 public:
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  // Write (insert, update): executed once. The affected-row count is not looked at.
  Task<Status> Exec(std::string_view sql, std::initializer_list<Param> params);

  // Single-row statement whose one column is read as a signed 64-bit integer (an insert's
  // RETURNING id: a write); no row fails.
  Task<Result<int64_t>> QueryId(std::string_view sql, std::initializer_list<Param> params);

  // List: every row read into an R by `columns` and handed to `each` as it arrives, in the order
  // the rows come; the record lives only while `each` looks at it (the next row overwrites it).
  // The first row that does not read ends the list with its failure; the rows before it have
  // been handed over already, so the caller drops what it made of them. `intent` states whether
  // the statement only reads.
  template <class R>
  Task<Status> List(std::string_view sql, std::initializer_list<Param> params,
                    std::span<const Column<R>> columns, Intent intent, RowSink<R> each) {
    return ListOf<R>(NewStatement(sql, params, intent, /*first_only=*/false), columns,
                     std::move(each));
  }

  // Lookup: the first row read into an R, further rows left unread; no row gives the all-zero R.
  // A read of `Travel::kAlone` never shares a Sync (and the fate of what holds it up) with other
  // reads: for a quick read that many requests make before their own statement.
  template <class R>
  Task<Result<R>> Lookup(std::string_view sql, std::initializer_list<Param> params,
                         std::span<const Column<R>> columns, Intent intent,
                         Travel travel = Travel::kGrouped) {
    auto st = NewStatement(sql, params, intent, /*first_only=*/true);
    st->alone = travel == Travel::kAlone;
    return LookupOf<R>(std::move(st), columns);
  }

  // Sends `lead`, a read like Lookup's, with the next statement this handle runs: both at once on
  // one session, the lead first, so that it reads on a snapshot no later than that statement's
  // and costs no round trip of its own. When that statement has ended, `found` holds the lead's
  // first row (the all-zero R with none) or its failure. Sent together the lead is tried once;
  // where the session has no room for both, or the next statement is a write, the lead is read
  // first on its own, as Lookup reads. REQUIRES: `found` outlives the next statement's run.
  template <class R>
  void Lead(std::string_view sql, std::initializer_list<Param> params,
            std::span<const Column<R>> columns, Result<R>& found) {
    auto rec = std::make_shared<R>();
    auto st = NewStatement(sql, params, Intent::kRead, /*first_only=*/true);
    st->lead = true;
    SetLead(std::move(st),
            [rec, dests = DestsOf(*rec, columns)](std::span<const pg::ColumnValue> values) {
              return pg::ReadColumns(values, dests);
            },
            [rec, &found](Status read) {
              if (read) {
                found = std::move(*rec);
              } else {
                found = std::unexpected(std::move(read.error()));
              }
            });
  }

  void Close();

 private:
  friend Task<Result<Handle>> ConnectDB();
  struct State;
  explicit Handle(std::unique_ptr<State> state);

  // Copies what the statement needs (its text, its parameters' texts) so that it outlives the
  // caller's arguments.
  std::unique_ptr<Statement> NewStatement(std::string_view sql, std::initializer_list<Param> params,
                                          Intent intent, bool first_only) const;
  // Sends `st` on a session that can take it and waits for its outcome, sending it again where
  // that is safe; `rows` reads the rows. A lead waiting (Lead) goes with it.
  Task<Status> Run(std::unique_ptr<Statement> st, RowReader rows);
  void SetLead(std::unique_ptr<Statement> st, RowReader rows, std::function<void(Status)> ended);
  // Gives `st` its rows and its due time.
  void Arm(Statement& st, RowReader rows) const;
  // Runs `st` (armed) until its outcome stands; `first` is the outcome of a send already made.
  Task<Status> Retry(Statement& st, std::optional<Outcome> first);
  // Runs the waiting lead and `st` (both armed) together.
  Task<Status> RunLed(Statement& st);
  Task<Result<int64_t>> QueryIdOf(std::unique_ptr<Statement> st);

  // Lists and lookups share one way of reading: each row into `rec`, then `each` (when given).
  template <class R>
  Task<Status> ReadInto(std::unique_ptr<Statement> st, std::span<const Column<R>> columns, R& rec,
                        RowSink<R> each) {
    return Run(std::move(st), [&rec, dests = DestsOf(rec, columns), row = std::move(each.row)](
                                  std::span<const pg::ColumnValue> values) -> Status {
      return row(RecordRow{values, dests, &rec});
    });
  }

  template <class R>
  Task<Status> ListOf(std::unique_ptr<Statement> st, std::span<const Column<R>> columns,
                      RowSink<R> each) {
    R rec{};
    co_return co_await ReadInto<R>(std::move(st), columns, rec, std::move(each));
  }

  template <class R>
  Task<Result<R>> LookupOf(std::unique_ptr<Statement> st, std::span<const Column<R>> columns) {
    R found{};
    Status ran = co_await ReadInto<R>(std::move(st), columns, found, [](const R&) {});
    if (!ran) co_return std::unexpected(ran.error());
    co_return std::move(found);
  }

  template <class R>
  static std::vector<Dest> DestsOf(R& rec, std::span<const Column<R>> columns) {
    std::vector<Dest> dests;
    dests.reserve(columns.size());
    for (const auto& c : columns) {
      std::visit(
          [&](auto p) {
            constexpr Kind kind = KindOf<std::remove_cvref_t<decltype(rec.*p)>>();
            dests.push_back(Dest{kind, &(rec.*p), c.nullable});
          },
          c.ptr);
    }
    return dests;
  }

  std::unique_ptr<State> state_;
};

// Puts a pool with `settings` (the server's connection string among them) in place for ConnectDB,
// closing the one before (its handles end in it). The first after start (or after ClosePool)
// starts the thread that sends the pools' cancel requests. From any thread.
void OpenPool(PoolSettings settings);

// The settings and the figures of the pool in place (defaults and zeros before OpenPool).
PoolSettings CurrentSettings();
PoolStats CurrentStats();

// Closes the pool in place: later handles fail, and each loop's sessions close once idle. Joins the
// cancel thread (waiting a second at most for a request on its way): statements that run past
// their time afterwards are no longer cancelled. For the end of the process.
void ClosePool();

// A handle on the server of the pool in place, on this thread's loop: the loop has a session open,
// or opens one (proved by its first statement), or, with pool size 0, a session of its own. On failure there is no handle and the
// error carries the failure's text. REQUIRES: on a loop.
Task<Result<Handle>> ConnectDB();

}  // namespace api::database
