#include "internal/database/database.h"

#include "config/config.h"
#include "internal/database/connection.h"
#include "internal/pg/columns.h"

namespace api::database {
namespace {

std::span<const Param> AsSpan(std::initializer_list<Param> params) {
  return {params.begin(), params.size()};
}

}  // namespace

Handle::Handle(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

void Handle::Close() { conn_.reset(); }

Status Handle::Exec(std::string_view sql, std::initializer_list<Param> params) {
  if (conn_ == nullptr) return Fail("database: the handle is closed");
  auto session = conn_->Ready();
  if (!session) return std::unexpected(session.error());
  return (*session)->Exec(sql, AsSpan(params), conn_->StatementCache());
}

Result<int64_t> Handle::QueryId(std::string_view sql, std::initializer_list<Param> params) {
  int64_t id = 0;
  bool found = false;
  auto st = Query(sql, params, /*first_only=*/true,
                  [&](const std::function<Status(std::span<const Dest>)>& scan) {
                    found = true;
                    const Dest dest{Kind::kSigned, &id};
                    return scan({&dest, 1});
                  });
  if (!st) return std::unexpected(st.error());
  if (!found) return Fail("database: the query returned no row");
  return id;
}

Status Handle::Query(std::string_view sql, std::initializer_list<Param> params, bool first_only,
                     const RowSink& sink) {
  if (conn_ == nullptr) return Fail("database: the handle is closed");
  auto session = conn_->Ready();
  if (!session) return std::unexpected(session.error());
  return (*session)->Query(sql, AsSpan(params), first_only,
                           [&](std::span<const pg::ColumnValue> row) {
                             return sink([&](std::span<const Dest> dests) {
                               return pg::ReadColumns(row, dests);
                             });
                           });
}

Result<Handle> ConnectDB() {
  std::shared_ptr<Pool> pool = SharedPool();
  auto session = pool->Acquire(config::ConnectDBUrl);
  if (!session) return std::unexpected(session.error());
  return Handle(std::make_unique<Connection>(std::move(pool), std::move(*session)));
}

}  // namespace api::database
