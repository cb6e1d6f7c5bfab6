#include "internal/database/pool.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "internal/loop/later.h"
#include "internal/database/link.h"
#include "internal/loop/asio_loop.h"

namespace api::database {

struct Waiter {
  Waiter(loop::Loop* l, std::string c, const void* h)
      : loop(l), conninfo(std::move(c)), holder(h), timer(l->io) {}
  loop::Loop* loop;
  std::string conninfo;
  const void* holder;
  bool enter = false;
  boost::asio::steady_timer timer;  // used on `loop` only
  bool done = false;                // guarded by the pool's mutex
  std::function<void(Pool::Decision)> reply;
};

namespace {

constexpr std::string_view kClosed = "database: the connection pool is closed";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex shared_mu;
std::shared_ptr<Pool> shared_pool;

}  // namespace

Pool::Pool(PoolSettings settings) : settings_(settings) {}
Pool::~Pool() = default;

Error Pool::WaitFailure() const {
  return Error{fmt::format("database: no free connection after {} ms (pool size {})",
                           settings_.wait.count(), settings_.size),
               ErrorKind::kPoolExhausted};
}

bool Pool::Stuck(const Link& link, int64_t now) const {
  return link.depth > 0 &&
         now - link.LastProgress() >
             std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.stuck_after).count();
}

bool Pool::Usable(const Link& link, loop::Loop* loop, const void* holder, int64_t now) const {
  if (link.dead || link.retired || link.opening || link.checking) return false;
  if (link.reserved_by != nullptr && link.reserved_by != holder) return false;
  if (link.depth > 0 && link.bound != loop) return false;
  if (link.reserved_by == holder) return true;  // its own transaction goes on where it began
  return link.depth < settings_.pipeline_depth && !Stuck(link, now);
}

Link* Pool::NewLink(const std::string& conninfo, const void* holder) {
  auto link = std::make_unique<Link>(*this, conninfo, settings_.statement_timeout);
  link->opening = true;
  link->claims = 1;
  if (settings_.size == 0) {
    link->exclusive = true;
    link->reserved_by = holder;
  }
  ++open_;
  links_.push_back(std::move(link));
  return links_.back().get();
}

void Pool::EnterLocked(Link& link, loop::Loop* loop) {
  ++link.depth;
  link.bound = loop;
  link.home = loop;
}

Link* Pool::Corked(loop::Loop* loop, const void* holder, int64_t now) {
  for (auto& link : links_) {
    Link& l = *link;
    // `corked` belongs to the loop the link is bound to: read only when that is this one.
    if (l.bound == loop && l.depth > 0 && l.reserved_by == nullptr && l.corked &&
        Usable(l, loop, holder, now)) {
      return &l;
    }
  }
  return nullptr;
}

Link* Pool::SameStatement(loop::Loop* loop, std::string_view sql, int64_t now) {
  if (sql.empty()) return nullptr;
  for (auto& link : links_) {
    Link& l = *link;
    // The head belongs to the loop the link is bound to: looked at only when that is this one.
    if (l.bound != loop || l.depth == 0 || l.dead || l.retired || l.reserved_by != nullptr ||
        l.HeadSql() != sql) {
      continue;
    }
    if (l.depth < settings_.pipeline_depth || Stuck(l, now)) return &l;
  }
  return nullptr;
}

Link* Pool::Idle(loop::Loop* loop) {
  Link* other = nullptr;
  for (auto& link : links_) {
    Link& l = *link;
    if (l.dead || l.retired || l.opening || l.checking || l.depth > 0 || l.claims > 0 ||
        l.reserved_by != nullptr) {
      continue;
    }
    if (l.home == loop || l.home == nullptr) return &l;
    if (other == nullptr) other = &l;
  }
  return other;
}

Pool::Decision Pool::Decide(loop::Loop* loop, const std::string& conninfo, const void* holder,
                            bool enter) {
  if (closed_) return {Decision::kFail, nullptr, Error{std::string(kClosed)}};
  if (settings_.size == 0) return {Decision::kOpen, NewLink(conninfo, holder), {}};
  // Sessions of an earlier connection string are of no further use.
  std::vector<Link*> stale;
  for (auto& link : links_) {
    if (link->ConnInfo() != conninfo && !link->dead) {
      link->dead = true;
      --open_;
      stale.push_back(link.get());
    }
  }
  for (Link* link : stale) {
    if (auto taken = TakeIfFinished(link)) unwanted_.push_back(std::move(taken));
  }
  const int64_t now = Now();
  if (Link* corked = Corked(loop, holder, now)) {
    ++corked->claims;
    if (enter) EnterLocked(*corked, loop);
    return {Decision::kLink, corked, {}};
  }
  if (Link* idle = Idle(loop)) {
    ++idle->claims;
    idle->checking = true;
    return {Decision::kCheck, idle, {}};
  }
  if (open_ < settings_.size) return {Decision::kOpen, NewLink(conninfo, holder), {}};
  Link* best = nullptr;
  bool all_stuck = true;
  for (auto& link : links_) {
    Link& l = *link;
    if (!l.dead && !Stuck(l, now)) all_stuck = false;
    if (!Usable(l, loop, holder, now)) continue;
    if (best == nullptr || std::pair(l.depth, l.claims) < std::pair(best->depth, best->claims)) {
      best = &l;
    }
  }
  if (best != nullptr) {
    ++best->claims;
    const bool idle = best->depth == 0;
    if (enter) EnterLocked(*best, loop);
    return {Decision::kLink, best, {}, enter && idle};
  }
  if (all_stuck && open_ < settings_.size + settings_.overflow) {
    return {Decision::kOpen, NewLink(conninfo, holder), {}};
  }
  return {};
}

Task<Pool::Decision> Pool::WaitForDecision(loop::Loop* loop, const std::string& conninfo,
                                           const void* holder, bool enter) {
  co_return co_await loop::Later<Decision>{[&](std::function<void(Decision)> reply) {
    std::unique_lock lock(mu_);
    Decision now = Decide(loop, conninfo, holder, enter);
    if (now.kind != Decision::kWait) {
      lock.unlock();
      return reply(std::move(now));
    }
    auto waiter = std::make_shared<Waiter>(loop, conninfo, holder);
    waiter->enter = enter;
    waiter->reply = std::move(reply);
    waiters_.push_back(waiter);
    lock.unlock();
    waiter->timer.expires_after(settings_.wait);
    waiter->timer.async_wait([this, waiter](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard guard(mu_);
        if (waiter->done) return;
        waiter->done = true;
        waiters_.remove(waiter);
      }
      waiter->reply(Decision{Decision::kFail, nullptr, WaitFailure()});
    });
  }};
}

Task<Pool::Decision> Pool::CountedWait(loop::Loop* loop, const std::string& conninfo,
                                       const void* holder, bool enter) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    ++counted_.waiting;
  }
  Decision d = co_await WaitForDecision(loop, conninfo, holder, enter);
  std::lock_guard lock(mu_);
  --counted_.waiting;
  counted_.waited += std::chrono::steady_clock::now() - start;
  co_return d;
}

Task<Result<Link*>> Pool::Claim(const std::string& conninfo, const void* holder, bool enter) {
  {
    std::lock_guard lock(mu_);
    ++counted_.leases;
  }
  Result<Link*> claimed = co_await Find(conninfo, holder, enter);
  if (!claimed) {
    std::lock_guard lock(mu_);
    ++counted_.failures;
  }
  co_return claimed;
}

Task<Result<Link*>> Pool::Find(const std::string& conninfo, const void* holder, bool enter) {
  loop::Loop* here = loop::Current();
  while (true) {
    Decision d;
    std::vector<std::unique_ptr<Link>> unwanted;  // closed once the lock is let go
    {
      std::lock_guard lock(mu_);
      d = Decide(here, conninfo, holder, enter);
      unwanted.swap(unwanted_);
    }
    if (d.kind == Decision::kWait) d = co_await CountedWait(here, conninfo, holder, enter);
    switch (d.kind) {
      case Decision::kFail: co_return std::unexpected(std::move(d.failure));
      case Decision::kLink: {
        // Bound to this loop with nothing else in flight: nobody else touches it now.
        if (!d.check || !d.link->Broken()) co_return d.link;
        std::unique_ptr<Link> closing;
        std::unique_lock lock(mu_);
        if (--d.link->depth == 0) d.link->bound = nullptr;
        closing = GiveUpBroken(*d.link);
        Wake(lock);
        continue;
      }
      case Decision::kCheck: {
        // A session the server ended or restarted under leaves end-of-file or a message on its
        // socket: it is closed and another is found.
        const bool broken = d.link->Broken();
        std::unique_ptr<Link> closing;
        {
          std::unique_lock lock(mu_);
          d.link->checking = false;
          if (!broken) {
            if (enter) EnterLocked(*d.link, here);
            co_return d.link;
          }
          closing = GiveUpBroken(*d.link);
          Wake(lock);
        }
        continue;
      }
      case Decision::kOpen: {
        Status opened = co_await d.link->Open(settings_.connect_timeout);
        std::unique_ptr<Link> closing;
        std::unique_lock lock(mu_);
        d.link->opening = false;
        if (opened) {
          if (enter) EnterLocked(*d.link, here);
          Wake(lock);
          co_return d.link;
        }
        d.link->dead = true;
        --open_;
        d.link->claims = 0;
        closing = TakeIfFinished(d.link);
        Wake(lock);
        co_return std::unexpected(opened.error());
      }
      case Decision::kWait: break;
    }
  }
}

// Runs in destructors: it must not throw. Out of memory, those waiting are left to their own
// time limits.
void Pool::Unclaim(Link* link, const void* holder) noexcept {
  std::unique_ptr<Link> closing;
  std::unique_lock lock(mu_);
  --link->claims;
  if (link->reserved_by == holder) {
    // A transaction left open, or a session of its own: nobody else gets it.
    if (link->in_transaction || link->exclusive) link->retired = true;
    link->reserved_by = nullptr;
    link->in_transaction = false;
  }
  if (closed_) link->retired = true;
  closing = TakeIfFinished(link);
  try {
    Wake(lock);
  } catch (const std::bad_alloc&) {
  }
}

bool Pool::Enter(Link*& link, const void* holder, std::string_view sql, bool& first) {
  std::unique_ptr<Link> closing;
  std::unique_lock lock(mu_);
  loop::Loop* here = loop::Current();
  const int64_t now = Now();
  bool joined = false;
  bool moved = false;
  if (link->reserved_by == nullptr) {
    Link* better = SameStatement(here, sql, now);
    if (better == nullptr && !(link->bound == here && link->corked)) {
      better = Corked(here, holder, now);
    }
    if (better != nullptr && better != link) {
      // The session let go of may be just what a waiting claim needs.
      --link->claims;
      closing = TakeIfFinished(link);
      ++better->claims;
      link = better;
      moved = true;
    }
    joined = better != nullptr;
  }
  if (!joined && !Usable(*link, here, holder, now)) {
    if (moved) Wake(lock);
    return false;
  }
  first = link->depth == 0;
  EnterLocked(*link, here);
  if (moved) Wake(lock);
  return true;
}

void Pool::Unenter(Link* link, bool broken) {
  std::lock_guard lock(mu_);
  if (--link->depth == 0) link->bound = nullptr;
  if (broken && !link->dead) {
    link->dead = true;
    --open_;
  }
}

void Pool::Settled(Link* link, size_t ended, bool broken) {
  std::unique_ptr<Link> closing;
  std::unique_lock lock(mu_);
  link->depth -= ended;
  if (link->depth == 0) link->bound = nullptr;
  if (broken && !link->dead) {
    link->dead = true;
    --open_;
  }
  closing = TakeIfFinished(link);
  Wake(lock);
}

void Pool::NoteTransaction(Link* link, const void* holder, bool inside) {
  std::lock_guard lock(mu_);
  if (inside) {
    link->in_transaction = true;
    link->reserved_by = holder;
  } else if (link->in_transaction) {
    link->in_transaction = false;
    if (!link->exclusive) link->reserved_by = nullptr;
  }
}

std::unique_ptr<Link> Pool::GiveUpBroken(Link& link) {
  if (!link.dead) {
    link.dead = true;
    --open_;
  }
  --link.claims;
  return TakeIfFinished(&link);
}

std::unique_ptr<Link> Pool::TakeIfFinished(Link* link) {
  // Sessions past the pool's size (overflow) go as soon as nobody uses them.
  if (open_ > settings_.size && !link->dead && link->depth == 0 && link->claims == 0 &&
      !link->opening && !link->checking) {
    link->retired = true;
  }
  if (!(link->dead || link->retired) || link->depth > 0 || link->claims > 0 || link->opening ||
      link->checking) {
    return nullptr;
  }
  const auto it = std::ranges::find_if(links_, [&](const auto& l) { return l.get() == link; });
  if (it == links_.end()) return nullptr;
  std::unique_ptr<Link> taken = std::move(*it);
  links_.erase(it);
  if (!taken->dead) --open_;
  return taken;
}

// Gives a waiter its decision from another thread. The waiter's timer belongs to its loop, so
// the waiter is let go there (its cancelled wait ends before the loop can); the cancel goes
// first, since the waiter's loop may end once the waiter has resumed.
void Pool::Answer(std::shared_ptr<Waiter> waiter, Decision decision) {
  std::function<void(Decision)> reply = std::move(waiter->reply);
  loop::Loop* home = waiter->loop;
  loop::Post(*home, [w = std::move(waiter)] { w->timer.cancel(); });
  reply(std::move(decision));
}

// Hands what freed up to those waiting, oldest first. Called with the lock held; the replies
// (posted to the waiters' loops) go out once it is let go.
void Pool::Wake(std::unique_lock<std::mutex>& lock) {
  if (waiters_.empty()) return;
  std::vector<std::pair<std::shared_ptr<Waiter>, Decision>> ready;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Decision d = Decide((*it)->loop, (*it)->conninfo, (*it)->holder, (*it)->enter);
    if (d.kind == Decision::kWait) {
      ++it;
      continue;
    }
    (*it)->done = true;
    ready.emplace_back(*it, std::move(d));
    it = waiters_.erase(it);
  }
  lock.unlock();
  for (auto& [waiter, decision] : ready) Answer(std::move(waiter), std::move(decision));
  lock.lock();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Link>> idle;  // closed once the lock is let go
  std::list<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& link : links_) link->retired = true;
    for (auto& link : std::vector<Link*>([&] {
           std::vector<Link*> all;
           for (auto& l : links_) all.push_back(l.get());
           return all;
         }())) {
      if (auto taken = TakeIfFinished(link)) idle.push_back(std::move(taken));
    }
    waiting.swap(waiters_);
    for (auto& w : waiting) w->done = true;
  }
  for (auto& w : waiting) {
    Answer(std::move(w), Decision{Decision::kFail, nullptr, Error{std::string(kClosed)}});
  }
}

size_t Pool::OpenCount() {
  std::lock_guard lock(mu_);
  return open_;
}

PoolStats Pool::Stats() {
  std::lock_guard lock(mu_);
  PoolStats stats = counted_;
  stats.open = open_;
  stats.idle = static_cast<size_t>(std::ranges::count_if(
      links_, [](const auto& link) { return !link->dead && link->claims == 0; }));
  return stats;
}

std::shared_ptr<Pool> SharedPool() {
  std::lock_guard lock(shared_mu);
  if (shared_pool == nullptr) shared_pool = std::make_shared<Pool>(PoolSettings{});
  return shared_pool;
}

void ResetSharedPool(PoolSettings settings) {
  std::lock_guard lock(shared_mu);
  shared_pool = std::make_shared<Pool>(settings);
}

void CloseSharedPool() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(shared_mu);
    pool = shared_pool;
  }
  if (pool != nullptr) pool->Close();
}

}  // namespace api::database
