#include "internal/database/database.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "internal/common/assert.h"
#include "internal/database/link.h"
#include "internal/database/pool.h"
#include "internal/loop/later.h"
#include "internal/loop/loop.h"
#include "internal/pg/session.h"

namespace api::database {

namespace {

std::mutex current_mu;
// The pools in place: the writes' (every statement's, unless reads have sessions of their own)
// and the reads' (null unless PoolSettings::read_conninfo is set). Guarded by current_mu.
struct Pools {
  std::shared_ptr<Pool> writes;
  std::shared_ptr<Pool> reads;

  void Close() const {
    if (writes != nullptr) writes->Close();
    if (reads != nullptr) reads->Close();
  }
};
Pools current;
// The pools' one thread for cancel requests, from the first OpenPool to ClosePool (a pool that
// replaces another keeps it). Guarded by current_mu.
std::shared_ptr<CancelThread> cancels;

Pools Current() {
  std::lock_guard lock(current_mu);
  return current;
}

// The figures of both pools as one: sums, the deepest session of either, both lists of sessions.
PoolStats Merged(PoolStats a, const PoolStats& b) {
  a.open += b.open;
  a.idle += b.idle;
  a.waiting += b.waiting;
  a.leases += b.leases;
  a.waited += b.waited;
  a.failures += b.failures;
  a.in_flight += b.in_flight;
  a.deepest = std::max(a.deepest, b.deepest);
  a.sessions.insert(a.sessions.end(), b.sessions.begin(), b.sessions.end());
  a.primary_changes += b.primary_changes;
  return a;
}

}  // namespace

void OpenPool(PoolSettings settings) {
  Pools before;
  {
    std::lock_guard lock(current_mu);
    if (cancels == nullptr) cancels = std::make_shared<CancelThread>();
    Pools made;
    if (!settings.read_conninfo.empty()) {
      PoolSettings reads = settings;
      reads.conninfo = settings.read_conninfo;
      made.reads = std::make_shared<Pool>(std::move(reads), cancels, /*reads=*/true);
    }
    made.writes = std::make_shared<Pool>(std::move(settings), cancels);
    before = std::exchange(current, std::move(made));
  }
  before.Close();
}

void ClosePool() {
  Pools pools;
  std::shared_ptr<CancelThread> stopped;
  {
    std::lock_guard lock(current_mu);
    pools = current;
    stopped = std::exchange(cancels, nullptr);
  }
  pools.Close();
  if (stopped != nullptr) stopped->Stop();
}

PoolSettings CurrentSettings() {
  auto pools = Current();
  return pools.writes != nullptr ? pools.writes->Settings() : PoolSettings{};
}

PoolStats CurrentStats() {
  auto pools = Current();
  if (pools.writes == nullptr) return PoolStats{};
  PoolStats stats = pools.writes->Stats();
  return pools.reads != nullptr ? Merged(std::move(stats), pools.reads->Stats()) : stats;
}

// The handle's loop, the loop's pools (the reads' null when reads share the write sessions) and,
// with pool size 0, the handle's own sessions, one of each kind.
struct Handle::State {
  loop::Loop* loop = nullptr;
  std::shared_ptr<LoopPool> pool;
  std::shared_ptr<LoopPool> reads;
  std::shared_ptr<Link> own;
  std::shared_ptr<Link> own_reads;
  // A read to send with the handle's next statement (Handle::Lead), armed, and where its
  // outcome goes.
  struct Lead {
    std::unique_ptr<Statement> st;
    std::function<void(Status)> ended;
  };
  std::optional<Lead> lead;

  // Where a statement of `intent` goes.
  LoopPool& PoolFor(Intent intent) const {
    return intent == Intent::kRead && reads != nullptr ? *reads : *pool;
  }
  std::shared_ptr<Link>& OwnFor(Intent intent) {
    return intent == Intent::kRead && reads != nullptr ? own_reads : own;
  }

  ~State() {
    if (own != nullptr) own->Close();
    if (own_reads != nullptr) own_reads->Close();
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
  API_ASSERT(loop::Current() == state_->loop);
  Arm(*st, std::move(rows));
  if (state_->lead) co_return co_await RunLed(*st);
  co_return co_await Retry(*st, std::nullopt);
}

void Handle::SetLead(std::unique_ptr<Statement> st, RowReader rows,
                     std::function<void(Status)> ended) {
  if (state_ == nullptr) return ended(Fail("database: the handle is closed"));
  API_ASSERT(!state_->lead);  // one lead per statement
  Arm(*st, std::move(rows));
  state_->lead = State::Lead{std::move(st), std::move(ended)};
}

void Handle::Arm(Statement& st, RowReader rows) const {
  st.rows = std::move(rows);
  const std::chrono::milliseconds timeout = state_->pool->Settings().statement_timeout;
  if (timeout.count() > 0) st.due = std::chrono::steady_clock::now() + timeout;
}

Task<Status> Handle::RunLed(Statement& st) {
  State& s = *state_;
  State::Lead lead = std::move(*s.lead);
  s.lead.reset();
  LoopPool& pool = s.PoolFor(Intent::kRead);
  if (st.intent != Intent::kRead || pool.Settings().size == 0) {
    lead.ended(co_await Retry(*lead.st, std::nullopt));
    co_return co_await Retry(st, std::nullopt);
  }
  // The pair goes where the statement would: the lead only adds a quick read ahead of it.
  auto taken = co_await pool.Take(st, /*fresh=*/false);
  if (!taken) {
    lead.ended(std::unexpected(taken.error()));
    co_return co_await Retry(st, std::nullopt);
  }
  std::shared_ptr<Link> link = std::move(*taken);
  // Both join the group of this turn, next to each other: one round trip and one Sync for both.
  struct Outcomes {
    Outcome lead;
    std::optional<Outcome> st;  // none: the session had no room for it
  };
  Outcomes ended = co_await loop::Later<Outcomes>{[&](std::function<void(Outcomes)> done) {
    auto both = std::make_shared<Outcomes>();
    auto pending = std::make_shared<int>(1);
    auto one_ended = [both, pending, done = std::move(done)] {
      if (--*pending == 0) done(std::move(*both));
    };
    link->Start(*lead.st, [both, one_ended](Outcome o) {
      both->lead = std::move(o);
      one_ended();
    });
    if (!link->Dead() && link->HasRoom()) {
      ++*pending;
      link->Start(st, [both, one_ended](Outcome o) {
        both->st = std::move(o);
        one_ended();
      });
    }
  }};
  if (!ended.st) {  // the lead went first on its own: it is retried as a lookup is
    lead.ended(co_await Retry(*lead.st, std::move(ended.lead)));
  } else {
    Tries once;
    const bool stands = AfterOutcome(ended.lead, Intent::kRead, once) == Next::kDone;
    lead.ended(stands ? std::move(ended.lead.status)
                      : Fail("database: the read sent with the statement was not answered"));
  }
  co_return co_await Retry(st, std::move(ended.st));
}

Task<Status> Handle::Retry(Statement& st, std::optional<Outcome> first) {
  State& s = *state_;
  const std::chrono::milliseconds timeout = s.pool->Settings().statement_timeout;
  Tries tries;
  bool fresh = false;
  LoopPool& pool = s.PoolFor(st.intent);
  std::shared_ptr<Link>& own = s.OwnFor(st.intent);
  while (true) {
    Outcome outcome;
    if (first) {
      outcome = std::move(*first);
      first.reset();
    } else {
      if (std::chrono::steady_clock::now() >= st.due) co_return std::unexpected(RanTooLong(timeout));
      std::shared_ptr<Link> link;
      if (pool.Settings().size == 0) {
        if (own == nullptr || own->Dead() || fresh) {
          if (own != nullptr) own->Close();
          auto opened = co_await pool.OpenOwn();
          if (!opened) co_return std::unexpected(opened.error());
          own = *opened;
        }
        link = own;
      } else {
        auto taken = co_await pool.Take(st, fresh);
        if (!taken) co_return std::unexpected(taken.error());
        link = std::move(*taken);
      }
      outcome = co_await link->Run(st);
    }
    switch (AfterOutcome(outcome, st.intent, tries)) {
      case Next::kDone: co_return std::move(outcome.status);
      case Next::kAgain: break;
      case Next::kAgainUnnamed: st.name.clear(); break;
      case Next::kAgainAlone: st.alone = true; break;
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
  const Pools pools = Current();
  if (pools.writes == nullptr) co_return Fail("database: no pool is open");
  pools.writes->counters().leases.fetch_add(1, std::memory_order_relaxed);
  auto state = std::make_unique<Handle::State>();
  state->loop = loop::Current();
  API_ASSERT(state->loop != nullptr);
  state->pool = pools.writes->Here();
  if (pools.reads != nullptr) state->reads = pools.reads->Here();
  // With sessions for the reads, those prove the server reachable: reads go on while no primary
  // is up (a failover), and a write finds out for itself.
  const Intent proof = pools.reads != nullptr ? Intent::kRead : Intent::kWrite;
  if (pools.writes->Settings().size == 0) {
    auto own = co_await state->PoolFor(proof).OpenOwn();
    if (!own) {
      pools.writes->counters().failures.fetch_add(1, std::memory_order_relaxed);
      co_return std::unexpected(own.error());
    }
    state->OwnFor(proof) = std::move(*own);
  } else if (Status ready = co_await state->PoolFor(proof).Ready(); !ready) {
    co_return std::unexpected(ready.error());
  }
  co_return Handle(std::move(state));
}

}  // namespace api::database
