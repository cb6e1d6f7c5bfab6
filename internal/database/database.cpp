#include "internal/database/database.h"

#include "config/config.h"
#include "internal/common/text.h"
#include "internal/database/link.h"
#include "internal/database/list_size.h"
#include "internal/database/pool.h"
#include "internal/database/statement.h"
#include "internal/pg/errors.h"
#include "internal/pg/session.h"

namespace api::database {

// The handle's identity in the pool (it stays put when the Handle moves), its pool and the
// session it holds.
struct Handle::State {
  std::shared_ptr<Pool> pool;
  std::string conninfo;
  Link* link = nullptr;

  ~State() {
    if (link != nullptr) pool->Unclaim(link, this);
  }
};

Handle::Handle(std::unique_ptr<State> state) : state_(std::move(state)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

void Handle::Close() { state_.reset(); }

std::unique_ptr<Statement> Handle::NewStatement(std::string_view sql,
                                                std::initializer_list<Param> params,
                                                bool first_only) const {
  auto st = std::make_unique<Statement>();
  st->sql = std::string(sql);
  if (state_ != nullptr && state_->pool->Settings().statement_cache) {
    st->name = pg::StatementName(sql);
  }
  auto texts = pg::ParamTexts::From(std::span<const Param>(params.begin(), params.size()));
  if (texts) {
    st->params = std::move(*texts);
  } else {
    st->param_error = std::move(texts.error());
  }
  st->first_only = first_only;
  st->holder = state_.get();
  return st;
}

namespace {

// A statement that only reads: a plain SELECT. (A WITH is not counted: it may write.)
bool IsPlainSelect(std::string_view sql) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::string_view text = Trim(sql, kBlanks);
  constexpr std::string_view kSelect = "select";
  return text.size() > kSelect.size() && AsciiEqualFold(text.substr(0, kSelect.size()), kSelect) &&
         kBlanks.find(text[kSelect.size()]) != std::string_view::npos;
}

}  // namespace

std::unique_ptr<Statement> Handle::NewRead(std::string_view sql,
                                           std::initializer_list<Param> params,
                                           bool first_only) const {
  auto st = NewStatement(sql, params, first_only);
  st->read_only = IsPlainSelect(sql);
  st->gather = !first_only && GatherWhole(sql);
  return st;
}

Task<Status> Handle::Run(std::unique_ptr<Statement> st, RowReader rows) {
  if (state_ == nullptr) co_return Fail("database: the handle is closed");
  State& s = *state_;
  st->rows = std::move(rows);
  if (s.link != nullptr) {
    bool first = false;
    if (s.pool->Enter(s.link, &s, st->sql, first)) {
      // Nothing in flight: a session the server ended while idle shows it now, before anything
      // is sent on it.
      if (!first || !s.link->Broken()) co_return co_await s.link->Run(std::move(st));
      s.pool->Unenter(s.link, /*broken=*/true);
    }
    // It cannot take the statement here (broken, stuck, full, or busy on another loop).
    s.pool->Unclaim(s.link, &s);
    s.link = nullptr;
  }
  auto claimed = co_await s.pool->Claim(s.conninfo, &s, /*enter=*/true);
  if (!claimed) co_return std::unexpected(claimed.error());
  s.link = *claimed;
  co_return co_await s.link->Run(std::move(st));
}

Task<Status> Handle::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return Run(NewStatement(sql, params, /*first_only=*/false), nullptr);
}

Task<Result<int64_t>> Handle::QueryId(std::string_view sql, std::initializer_list<Param> params) {
  return QueryIdOf(NewStatement(sql, params, /*first_only=*/true));
}

Task<Result<int64_t>> Handle::QueryIdOf(std::unique_ptr<Statement> st) {
  int64_t id = 0;
  bool found = false;
  Status ran = co_await Run(std::move(st), [&](std::span<const pg::ColumnValue> row) {
    found = true;
    const Dest dest{Kind::kSigned, &id};
    return pg::ReadColumns(row, {&dest, 1});
  });
  if (!ran) co_return std::unexpected(ran.error());
  if (!found) co_return Fail("database: the query returned no row");
  co_return id;
}

Task<Result<Handle>> ConnectDB() {
  auto state = std::make_unique<Handle::State>();
  state->pool = SharedPool();
  state->conninfo = config::ConnectDBUrl;
  auto claimed = co_await state->pool->Claim(state->conninfo, state.get());
  if (!claimed) co_return std::unexpected(claimed.error());
  state->link = *claimed;
  co_return Handle(std::move(state));
}

}  // namespace api::database
