// The per-request database handle and the four shapes of store operation run on it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/error.h"
#include "internal/pg/values.h"
#include "internal/record/record.h"

namespace api::database {

// A statement parameter, sent in text form; the server infers its type.
using Param = pg::Param;

// Where one result column goes: a field of `kind` at `ptr`. `nullable` (signed only) reads NULL
// as 0 instead of failing.
using Dest = pg::Dest;

class Connection;  // a session leased from the pool; defined by the implementation

// A request's database handle. Move-only; closing it (or destroying it) gives its connection up.
// Operations run one after the other on the same connection, with no time-out. A statement that
// may have reached the server is never run again; a connection found broken before a statement
// is sent is replaced by a fresh one.
class Handle {
 public:
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  // Write (insert, update): prepare, execute once, close. The affected-row count is not looked at.
  Status Exec(std::string_view sql, std::initializer_list<Param> params);

  // One-off single-row query whose one column is read as a signed 64-bit integer; no row fails.
  Result<int64_t> QueryId(std::string_view sql, std::initializer_list<Param> params);

  // List: every row read into a new R by `columns`, in the order the rows come. No row gives an
  // absent list (nullopt). The first row that does not read fails the whole list.
  template <class R>
  Result<std::optional<std::vector<R>>> List(std::string_view sql,
                                             std::initializer_list<Param> params,
                                             std::span<const Column<R>> columns) {
    std::optional<std::vector<R>> list;
    auto st = Query(sql, params, /*first_only=*/false,
                    [&](const std::function<Status(std::span<const Dest>)>& scan) -> Status {
                      R rec{};
                      auto dests = DestsOf(rec, columns);
                      if (auto s = scan(dests); !s) return s;
                      if (!list) list.emplace();
                      list->push_back(std::move(rec));
                      return Ok();
                    });
    if (!st) return std::unexpected(st.error());
    return list;
  }

  // Lookup: the first row read into an R, further rows left unread; no row gives the all-zero R.
  template <class R>
  Result<R> Lookup(std::string_view sql, std::initializer_list<Param> params,
                   std::span<const Column<R>> columns) {
    R found{};
    auto st = Query(sql, params, /*first_only=*/true,
                    [&](const std::function<Status(std::span<const Dest>)>& scan) -> Status {
                      R rec{};
                      auto dests = DestsOf(rec, columns);
                      if (auto s = scan(dests); !s) return s;
                      found = std::move(rec);
                      return Ok();
                    });
    if (!st) return std::unexpected(st.error());
    return found;
  }

  void Close();

 private:
  friend Result<Handle> ConnectDB();
  explicit Handle(std::unique_ptr<Connection> conn);

  using RowSink = std::function<Status(const std::function<Status(std::span<const Dest>)>& scan)>;
  // Runs a query and calls `sink` once per row (only for the first when `first_only`); the sink
  // reads the row through `scan`. A failing sink ends the query with its error.
  Status Query(std::string_view sql, std::initializer_list<Param> params, bool first_only,
               const RowSink& sink);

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

  std::unique_ptr<Connection> conn_;
};

// A handle on the server that ConnectDBUrl names, holding one connection of the shared pool for
// its whole life: an idle one that shows no sign of trouble, or a fresh one that has answered the
// empty statement. On failure there is no handle and the error carries the failure's text.
Result<Handle> ConnectDB();

}  // namespace api::database
