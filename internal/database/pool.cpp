#include "internal/database/pool.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/assert.h"
#include "internal/loop/io.h"
#include "internal/loop/later.h"

namespace api::database {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClosed = "database: the connection pool is closed";

std::atomic<uintptr_t> next_key{1};

}  // namespace

Placement Place(std::span<const LinkView> links, size_t opening, const Want& want,
                const Limits& limits) {
  const size_t count = links.size() + opening;
  size_t heads = want.opening;  // sessions where this statement is next, or will be
  for (size_t i = 0; i < links.size(); ++i) {
    const LinkView& l = links[i];
    if (!l.same_head) continue;
    if (l.depth < limits.depth) return {Placement::kUse, i};
    ++heads;
  }
  if (want.fresh && count < limits.size) return {Placement::kOpen};
  if (heads >= limits.Share()) return {Placement::kWaitBehind};
  for (size_t i = 0; i < links.size(); ++i) {
    if (links[i].depth == 0) return {Placement::kCheckIdle, i};
  }
  if (count < limits.size) return {Placement::kOpen};
  // Every session is busy: a read shares another statement's group (and its fate) only now.
  if (want.read) {
    for (size_t i = 0; i < links.size(); ++i) {
      const LinkView& l = links[i];
      if (l.group_room && !l.stuck && l.depth < limits.depth) return {Placement::kUse, i};
    }
  }
  std::optional<size_t> best;
  bool all_stuck = true;
  for (size_t i = 0; i < links.size(); ++i) {
    const LinkView& l = links[i];
    all_stuck = all_stuck && l.stuck;
    if (l.stuck || l.depth >= limits.depth) continue;
    if (!best || l.depth < links[*best].depth) best = i;
  }
  if (best) return {Placement::kUse, *best};
  if (all_stuck && opening == 0 && count < limits.size + limits.Spare()) {
    return {Placement::kOpen};
  }
  return {Placement::kWait};
}

// ---- Pool ----

Pool::Pool(PoolSettings settings, std::shared_ptr<CancelThread> cancels, bool reads)
    : settings_(std::move(settings)),
      cancels_(std::move(cancels)),
      key_(next_key.fetch_add(1)),
      reads_(reads) {}

void Pool::CountSession(const Link& link, bool opened) {
  std::lock_guard lock(servers_mu_);
  const auto key = std::make_pair(link.Server(), link.OnStandby());
  if (opened) {
    ++servers_[key];
    if (!reads_ && !link.OnStandby()) {
      if (!primary_.empty() && primary_ != link.Server()) ++primary_changes_;
      primary_ = link.Server();
    }
    return;
  }
  if (auto it = servers_.find(key); it != servers_.end() && --it->second == 0) servers_.erase(it);
}

Pool::~Pool() = default;

std::shared_ptr<LoopPool> Pool::Here() {
  loop::Loop* here = loop::Current();
  API_ASSERT(here != nullptr);
  std::shared_ptr<void>& slot = loop::Slot(*here, reinterpret_cast<const void*>(key_));
  if (slot == nullptr) {
    auto made = std::make_shared<LoopPool>(shared_from_this(), *here);
    {
      std::lock_guard lock(mu_);
      members_.push_back(Member{here, made});
    }
    slot = made;
  }
  return std::static_pointer_cast<LoopPool>(slot);
}

void Pool::Close() {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  // A member is listed only while its loop lives: it leaves the list before its loop goes.
  for (const Member& m : members_) {
    loop::Post(*m.loop, [weak = m.pool] {
      if (auto p = weak.lock()) p->CloseIdle();
    });
  }
}

PoolStats Pool::Stats() const {
  const int64_t open = counters_.open.load(std::memory_order_relaxed);
  const int64_t busy = counters_.links.busy.load(std::memory_order_relaxed);
  PoolStats stats{
      .open = static_cast<size_t>(std::max<int64_t>(open, 0)),
      .idle = static_cast<size_t>(std::max<int64_t>(open - busy, 0)),
      .waiting = static_cast<size_t>(
          std::max<int64_t>(counters_.waiting.load(std::memory_order_relaxed), 0)),
      .leases = counters_.leases.load(std::memory_order_relaxed),
      .waited = std::chrono::nanoseconds(counters_.waited_ns.load(std::memory_order_relaxed)),
      .failures = counters_.failures.load(std::memory_order_relaxed),
      .in_flight = static_cast<size_t>(
          std::max<int64_t>(counters_.links.in_flight.load(std::memory_order_relaxed), 0)),
      .deepest = counters_.links.deepest.load(std::memory_order_relaxed),
      .sessions = {},
  };
  std::lock_guard lock(servers_mu_);
  for (const auto& [key, count] : servers_) {
    stats.sessions.push_back(PoolStats::Sessions{
        .server = key.first, .standby = key.second, .reads = reads_, .count = count});
  }
  stats.primary_changes = primary_changes_;
  return stats;
}

// ---- LoopPool ----

struct LoopPool::Waiter {
  explicit Waiter(loop::Loop& loop) : timer(loop) {}
  std::function<void(bool)> done;  // null once answered
  loop::Timer timer;
  std::string behind;  // the statement it waits behind (empty: it waits for a session)
};

LoopPool::LoopPool(std::shared_ptr<Pool> pool, loop::Loop& loop)
    : pool_(std::move(pool)),
      loop_(loop),
      link_settings_{.conninfo = pool_->settings_.conninfo,
                     .statement_timeout = pool_->settings_.statement_timeout,
                     .depth = std::max<size_t>(pool_->settings_.pipeline_depth, 1)},
      limits_{.size = pool_->settings_.PerLoop(pool_->settings_.size),
              .overflow = pool_->settings_.PerLoop(pool_->settings_.overflow),
              .depth = std::max<size_t>(pool_->settings_.pipeline_depth, 1)} {}

LoopPool::~LoopPool() {
  {
    std::lock_guard lock(pool_->mu_);
    std::erase_if(pool_->members_, [&](const Pool::Member& m) { return m.loop == &loop_; });
  }
  for (auto& link : links_) {
    pool_->counters_.open.fetch_sub(1, std::memory_order_relaxed);  // counted until tidied away
    pool_->CountSession(*link, /*opened=*/false);
    link->OnChange(nullptr);
    link->Close();
  }
  for (auto& w : waiters_) {
    if (auto done = std::exchange(w->done, nullptr)) done(false);
  }
  for (auto& [sql, line] : behind_) {
    for (auto& w : line) {
      if (auto done = std::exchange(w->done, nullptr)) done(false);
    }
  }
}

void LoopPool::AssertOnLoop() const { API_ASSERT(loop::Current() == &loop_); }

Error LoopPool::WaitFailure() const {
  return Error{fmt::format("database: no free connection after {} ms (pool size {})",
                           Settings().wait.count(), Settings().size),
               ErrorKind::kPoolExhausted};
}

Placement LoopPool::Decide(const Statement* st, bool fresh) {
  const auto now = Clock::now();
  views_.clear();
  for (const auto& link : links_) {
    views_.push_back(LinkView{
        .depth = link->Depth(),
        .stuck = link->Stuck(now, Settings().stuck_after),
        .group_room = link->GroupHasRoom(),
        .same_head = st != nullptr && link->Depth() > 0 && link->HeadSql() == st->sql,
    });
  }
  const Want want{.read = st != nullptr && st->groups(),
                  .fresh = fresh,
                  .opening = st == nullptr ? 0 : static_cast<size_t>(std::count(
                                                     opening_.begin(), opening_.end(), st->sql))};
  return Place(views_, opening_.size(), want, limits_);
}

Clock::time_point LoopPool::NextStuck() const {
  Clock::time_point next = Clock::time_point::max();
  const auto now = Clock::now();
  for (const auto& link : links_) {
    if (!link->Stuck(now, Settings().stuck_after)) {
      next = std::min(next, link->StuckAt(Settings().stuck_after));
    }
  }
  return next;
}

Task<Status> LoopPool::Ready() {
  AssertOnLoop();
  Tidy();
  const bool open = !opening_.empty() || std::any_of(links_.begin(), links_.end(),
                                                 [](const auto& link) { return !link->Dead(); });
  if (open && !pool_->Closed()) co_return Ok();
  auto found = co_await Find(nullptr, false);
  if (!found) co_return std::unexpected(found.error());
  co_return Ok();
}

Task<Result<std::shared_ptr<Link>>> LoopPool::Take(const Statement& st, bool fresh) {
  return Find(&st, fresh);
}

Task<Result<std::shared_ptr<Link>>> LoopPool::Find(const Statement* st, bool fresh) {
  AssertOnLoop();
  const auto start = Clock::now();
  const auto due = st != nullptr ? st->due : Clock::time_point::max();
  // The pool's wait bounds the time spent waiting for a session, counted again each time the
  // statement waited for its turn behind its own copies instead (that wait is bounded by its due
  // time alone: copies held by a lock are answered when the lock ends).
  auto session_wait_from = start;
  bool waited = false;
  const auto done_waiting = [&] {
    if (!waited) return;
    pool_->counters_.waiting.fetch_sub(1, std::memory_order_relaxed);
    pool_->counters_.waited_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(),
        std::memory_order_relaxed);
  };
  const auto failed = [&](Error e) -> Result<std::shared_ptr<Link>> {
    done_waiting();
    pool_->counters_.failures.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(std::move(e));
  };
  while (true) {
    if (pool_->Closed()) co_return failed(Error{std::string(kClosed)});
    Tidy();
    const Placement p = Decide(st, fresh);
    switch (p.kind) {
      case Placement::kUse: done_waiting(); co_return links_[p.index];
      case Placement::kCheckIdle: {
        std::shared_ptr<Link> link = links_[p.index];
        if (link->FoundBroken()) continue;  // a session the server ended while idle
        done_waiting();
        co_return link;
      }
      case Placement::kOpen: {
        std::string for_sql = st != nullptr ? st->sql : std::string();
        auto opened = co_await Open(/*pooled=*/true, std::move(for_sql));
        if (!opened) co_return failed(std::move(opened.error()));
        done_waiting();
        co_return opened;
      }
      case Placement::kWait:
      case Placement::kWaitBehind: {
        if (!waited) {
          waited = true;
          pool_->counters_.waiting.fetch_add(1, std::memory_order_relaxed);
        }
        const auto now = Clock::now();
        if (p.kind == Placement::kWaitBehind) session_wait_from = now;
        const auto session_deadline = session_wait_from + Settings().wait;
        const auto deadline = std::min(due, session_deadline);
        if (now >= deadline) {
          co_return failed(due <= session_deadline ? RanTooLong(Settings().statement_timeout)
                                                   : WaitFailure());
        }
        // A change wakes the wait; so does a session becoming stuck, which may open a spare
        // session (for a statement that waits for a session).
        if (p.kind == Placement::kWaitBehind) {
          co_await WaitForChange(deadline, &st->sql);
        } else {
          co_await WaitForChange(std::min(deadline, NextStuck()), nullptr);
        }
        break;
      }
    }
  }
}

Task<Result<std::shared_ptr<Link>>> LoopPool::OpenOwn() {
  AssertOnLoop();
  if (pool_->Closed()) co_return Fail(ErrorKind::kOther, std::string(kClosed));
  co_return co_await Open(/*pooled=*/false, std::string());
}

Task<Result<std::shared_ptr<Link>>> LoopPool::Open(bool pooled, std::string sql) {
  if (pooled) opening_.push_back(sql);
  pool_->counters_.open.fetch_add(1, std::memory_order_relaxed);
  auto link =
      std::make_shared<Link>(loop_, link_settings_, &pool_->counters_.links, pool_->cancels_);
  Status opened = co_await link->Open(Settings().connect_timeout);
  if (pooled) opening_.erase(std::find(opening_.begin(), opening_.end(), sql));
  if (!opened) {
    pool_->counters_.open.fetch_sub(1, std::memory_order_relaxed);
    if (pooled) Wake();
    co_return std::unexpected(std::move(opened.error()));
  }
  pool_->CountSession(*link, /*opened=*/true);
  if (pooled) {
    link->OnChange([weak = weak_from_this(), raw = link.get()](std::string_view ended_sql) {
      if (auto self = weak.lock()) self->Changed(*raw, ended_sql);
    });
    links_.push_back(link);
    Wake();
  } else {
    // A session of one caller goes with the caller's last hold on it.
    link->OnChange([pool = pool_, raw = link.get(), counted = true](std::string_view) mutable {
      if (counted && raw->Dead()) {
        counted = false;
        pool->counters_.open.fetch_sub(1, std::memory_order_relaxed);
        pool->CountSession(*raw, /*opened=*/false);
      }
    });
  }
  co_return link;
}

// A session's statements ended, or it died: waiters may find a place now, and the session may be
// due to go. What is done about it waits for the end of the session's own work. Copies waiting
// behind a statement look again only when one of them, or a statement on a session it heads,
// ended: a thousand of them held by a lock cost nothing while other statements come and go.
void LoopPool::Changed(const Link& link, std::string_view ended_sql) {
  if (link.Lost()) idle_suspect_ = true;
  const bool due = link.Dead() || (link.Depth() == 0 && (links_.size() > limits_.size ||
                                                        pool_->Closed()));
  if (link.Dead()) wake_all_behind_ = true;
  for (std::string_view sql : {ended_sql, link.HeadSql()}) {
    if (behind_.empty()) break;
    if (auto it = behind_.find(std::string(sql)); it != behind_.end()) {
      wake_behind_.push_back(it->first);
    }
  }
  if (tidy_posted_ ||
      (waiters_.empty() && wake_behind_.empty() && !wake_all_behind_ && !due)) {
    return;
  }
  tidy_posted_ = true;
  loop::Post(loop_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->tidy_posted_ = false;
    self->Tidy();
    self->WakeChanged();
  });
}

// Drops the dead sessions, those past the size (overflow) once idle, and every idle one of a
// closed pool or after a session was lost.
void LoopPool::Tidy() {
  const bool closed = pool_->Closed() || std::exchange(idle_suspect_, false);
  size_t alive = 0;
  for (const auto& link : links_) alive += link->Dead() ? 0 : 1;
  std::erase_if(links_, [&](const std::shared_ptr<Link>& link) {
    if (!link->Dead()) {
      if (link->Depth() > 0 || !(closed || alive > limits_.size)) return false;
      --alive;
      link->OnChange(nullptr);
      link->Close();
    }
    pool_->counters_.open.fetch_sub(1, std::memory_order_relaxed);
    pool_->CountSession(*link, /*opened=*/false);
    return true;
  });
}

void LoopPool::CloseIdle() {
  AssertOnLoop();
  Tidy();
  Wake();
}

Task<bool> LoopPool::WaitForChange(Clock::time_point deadline, const std::string* behind) {
  auto waiter = std::make_shared<Waiter>(loop_);
  if (behind != nullptr) waiter->behind = *behind;
  Line(waiter->behind).push_back(waiter);
  co_return co_await loop::Later<bool>{[&](std::function<void(bool)> done) {
    waiter->done = std::move(done);
    waiter->timer.ExpireAt(deadline);
    waiter->timer.Wait([weak = weak_from_this(), waiter](bool expired) {
      if (!expired) return;
      if (auto self = weak.lock()) {
        auto& line = self->Line(waiter->behind);
        std::erase(line, waiter);
        if (line.empty() && !waiter->behind.empty()) self->behind_.erase(waiter->behind);
      }
      if (auto answer = std::exchange(waiter->done, nullptr)) answer(false);
    });
  }};
}

std::deque<std::shared_ptr<LoopPool::Waiter>>& LoopPool::Line(const std::string& behind) {
  return behind.empty() ? waiters_ : behind_[behind];
}

// Each waiter of `line` looks again, oldest first (the answers are posted, so they run in this
// order).
void LoopPool::WakeLine(std::deque<std::shared_ptr<Waiter>> line) {
  for (auto& w : line) {
    w->timer.Cancel();
    if (auto done = std::exchange(w->done, nullptr)) done(true);
  }
}

// Every waiter looks again.
void LoopPool::Wake() {
  wake_all_behind_ = true;
  WakeChanged();
}

// The waiters for a session, and those behind statements that changed, look again.
void LoopPool::WakeChanged() {
  WakeLine(std::exchange(waiters_, {}));
  if (std::exchange(wake_all_behind_, false)) {
    for (auto& [sql, line] : std::exchange(behind_, {})) WakeLine(std::move(line));
  } else {
    for (const std::string& sql : wake_behind_) {
      if (auto it = behind_.find(sql); it != behind_.end()) {
        WakeLine(std::move(it->second));
        behind_.erase(it);
      }
    }
  }
  wake_behind_.clear();
}

}  // namespace api::database
