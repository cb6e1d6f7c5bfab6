#include "internal/database/database.h"

#include <mutex>

#include "internal/common/assert.h"
#include "internal/database/link.h"
#include "internal/database/pool.h"
#include "internal/loop/loop.h"
#include "internal/pg/session.h"

namespace api::database {

namespace {

std::mutex current_mu;
std::shared_ptr<Pool> current;  // guarded by current_mu
// The pools' one thread for cancel requests, from the first OpenPool to ClosePool (a pool that
// replaces another keeps it). Guarded by current_mu.
std::shared_ptr<CancelThread> cancels;

std::shared_ptr<Pool> Current() {
  std::lock_guard lock(current_mu);
  return current;
}

}  // namespace

void OpenPool(PoolSettings settings) {
  std::shared_ptr<Pool> before;
  {
    std::lock_guard lock(current_mu);
    if (cancels == nullptr) cancels = std::make_shared<CancelThread>();
    before = std::exchange(current, std::make_shared<Pool>(std::move(settings), cancels));
  }
  if (before != nullptr) before->Close();
}

void ClosePool() {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<CancelThread> stopped;
  {
    std::lock_guard lock(current_mu);
    pool = current;
    stopped = std::exchange(cancels, nullptr);
  }
  if (pool != nullptr) pool->Close();
  if (stopped != nullptr) stopped->Stop();
}

PoolSettings CurrentSettings() {
  auto pool = Current();
  return pool != nullptr ? pool->Settings() : PoolSettings{};
}

PoolStats CurrentStats() {
  auto pool = Current();
  return pool != nullptr ? pool->Stats() : PoolStats{};
}

// The handle's loop, the loop's pool and, with pool size 0, the handle's own session.
struct Handle::State {
  loop::Loop* loop = nullptr;
  std::shared_ptr<LoopPool> pool;
  std::shared_ptr<Link> own;

  ~State() {
    if (own != nullptr) own->Close();
  }
};

Handle::Handle(std::unique_ptr<State> state) : state_(std::move(state)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

void Handle::Close() { state_.reset(); }

std::unique_ptr<Statement> Handle::NewStatement(std::string_view sql,
                                                std::initializer_list<Param> params,
                                                Intent intent, bool first_only) const {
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
  st->intent = intent;
  st->first_only = first_only;
  return st;
}

Task<Status> Handle::Run(std::unique_ptr<Statement> st, RowReader rows) {
  if (state_ == nullptr) co_return Fail("database: the handle is closed");
  State& s = *state_;
  API_ASSERT(loop::Current() == s.loop);
  st->rows = std::move(rows);
  const std::chrono::milliseconds timeout = s.pool->Settings().statement_timeout;
  if (timeout.count() > 0) st->due = std::chrono::steady_clock::now() + timeout;
  Tries tries;
  bool fresh = false;
  while (true) {
    if (std::chrono::steady_clock::now() >= st->due) co_return std::unexpected(RanTooLong(timeout));
    std::shared_ptr<Link> link;
    if (s.pool->Settings().size == 0) {
      if (s.own == nullptr || s.own->Dead() || fresh) {
        if (s.own != nullptr) s.own->Close();
        auto opened = co_await s.pool->OpenOwn();
        if (!opened) co_return std::unexpected(opened.error());
        s.own = *opened;
      }
      link = s.own;
    } else {
      auto taken = co_await s.pool->Take(*st, fresh);
      if (!taken) co_return std::unexpected(taken.error());
      link = std::move(*taken);
    }
    Outcome outcome = co_await link->Run(*st);
    switch (AfterOutcome(outcome, st->intent, tries)) {
      case Next::kDone: co_return std::move(outcome.status);
      case Next::kAgain: break;
      case Next::kAgainUnnamed: st->name.clear(); break;
      case Next::kAgainAlone: st->alone = true; break;
      case Next::kAgainOnFresh: fresh = true; break;
    }
  }
}

Task<Status> Handle::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return Run(NewStatement(sql, params, Intent::kWrite, /*first_only=*/false), nullptr);
}

Task<Result<int64_t>> Handle::QueryId(std::string_view sql, std::initializer_list<Param> params) {
  return QueryIdOf(NewStatement(sql, params, Intent::kWrite, /*first_only=*/true));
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
  std::shared_ptr<Pool> pool = Current();
  if (pool == nullptr) co_return Fail("database: no pool is open");
  pool->counters().leases.fetch_add(1, std::memory_order_relaxed);
  auto state = std::make_unique<Handle::State>();
  state->loop = loop::Current();
  API_ASSERT(state->loop != nullptr);
  state->pool = pool->Here();
  if (pool->Settings().size == 0) {
    auto own = co_await state->pool->OpenOwn();
    if (!own) {
      pool->counters().failures.fetch_add(1, std::memory_order_relaxed);
      co_return std::unexpected(own.error());
    }
    state->own = std::move(*own);
  } else if (Status ready = co_await state->pool->Ready(); !ready) {
    co_return std::unexpected(ready.error());
  }
  co_return Handle(std::move(state));
}

}  // namespace api::database
