// The per-request database handle and the four shapes of store operation run on it. Every
// operation is a coroutine: it sends its statement on the event loop of the calling thread and
// resumes the caller when the statement has ended, without blocking the thread.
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

class Pool;
class Link;

// A request's database handle. Move-only; closing it (or destroying it) gives its session up.
// Each write is its own implicit transaction; reads (a list or lookup whose text is a plain
// SELECT) sent on one session in the same turn of the loop share one, and a read skipped because
// another one of them failed is sent again. Statements may share their session's pipeline with
// statements of other handles. A statement that may have reached the server is never sent
// again; a session found broken before a statement is sent is replaced.
class Handle {
 public:
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  // Write (insert, update): executed once. The affected-row count is not looked at.
  Task<Status> Exec(std::string_view sql, std::initializer_list<Param> params);

  // Single-row query whose one column is read as a signed 64-bit integer; no row fails.
  Task<Result<int64_t>> QueryId(std::string_view sql, std::initializer_list<Param> params);

  // List: every row read into an R by `columns` and handed to `each` as it arrives, in the order
  // the rows come; the record lives only while `each` looks at it (the next row overwrites it).
  // The first row that does not read ends the list with its failure; the rows before it have
  // been handed over already, so the caller drops what it made of them.
  template <class R>
  Task<Status> List(std::string_view sql, std::initializer_list<Param> params,
                    std::span<const Column<R>> columns, RowSink<R> each) {
    return ListOf<R>(NewRead(sql, params, /*first_only=*/false), columns, std::move(each));
  }

  // Lookup: the first row read into an R, further rows left unread; no row gives the all-zero R.
  template <class R>
  Task<Result<R>> Lookup(std::string_view sql, std::initializer_list<Param> params,
                         std::span<const Column<R>> columns) {
    return LookupOf<R>(NewRead(sql, params, /*first_only=*/true), columns);
  }

  void Close();

 private:
  friend Task<Result<Handle>> ConnectDB();
  struct State;
  explicit Handle(std::unique_ptr<State> state);

  using RowReader = std::function<Status(std::span<const pg::ColumnValue> row)>;

  // Copies what the statement needs (its text, its parameters' texts) so that it outlives the
  // caller's arguments.
  std::unique_ptr<Statement> NewStatement(std::string_view sql, std::initializer_list<Param> params,
                                          bool first_only) const;
  // The same, for a list or a lookup: a plain SELECT travels with the other reads of its turn.
  std::unique_ptr<Statement> NewRead(std::string_view sql, std::initializer_list<Param> params,
                                     bool first_only) const;
  // Sends `st` on the handle's session (claiming another when that one cannot take it) and
  // waits for its end; `rows` reads the rows.
  Task<Status> Run(std::unique_ptr<Statement> st, RowReader rows);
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

// A handle on the server that ConnectDBUrl names, holding a session of the shared pool: an idle
// one that shows no sign of trouble, a fresh one that has answered its first statement, or one
// with room in its pipeline. On failure there is no handle and the error carries the failure's
// text.
Task<Result<Handle>> ConnectDB();

}  // namespace api::database
