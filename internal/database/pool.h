// Pooled database sessions. Each session belongs to one event loop and never leaves it: every
// loop has a pool of its own (LoopPool), made at its first use of the process's Pool.
//
// Threads: a Pool is shared by every loop. Its settings are fixed at construction, its counters
// are atomics, and its list of loop pools is guarded by mu_. A LoopPool and its sessions belong
// to their loop: every member function runs there (asserted), and nothing of them is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/link.h"
#include "internal/database/options.h"
#include "internal/database/statement.h"
#include "internal/loop/loop.h"

namespace api::database {

// What a loop's pool sees of one of its sessions when it places a statement.
struct LinkView {
  size_t depth = 0;          // statements in flight
  bool stuck = false;        // in flight and silent for longer than stuck_after
  bool group_room = false;   // reads of this turn wait there, with room for more
  bool same_head = false;    // the statement next to be answered there is the one being placed
};

struct Placement {
  enum Kind {
    kUse,         // the session at `index`
    kCheckIdle,   // the idle session at `index`, once checked
    kOpen,        // a new session
    kWait,        // for a session to take it: at most the pool's wait
    kWaitBehind,  // for room behind its own copies, next on its share of sessions: its turn
  } kind = kWait;
  size_t index = 0;  // kUse, kCheckIdle: which session
};

struct Want {
  bool read = false;   // a read, which may join a group of this turn
  bool fresh = false;  // a freshly opened session, where there is room for one
  size_t opening = 0;  // sessions being opened for copies of the same statement
};

struct Limits {
  size_t size = 1;      // sessions of this loop
  size_t overflow = 0;  // more while every one is stuck
  size_t depth = 8;     // statements in flight on one session, stuck or not
  // Sessions one statement may be next to be answered on before its copies only wait for room
  // behind it: half the size, rounded up. So a statement held up (by a lock, say) leaves the other
  // half to the others, however many of its copies wait.
  size_t Share() const { return std::max<size_t>(1, (size + 1) / 2); }
  // Sessions past the size that open while every session is stuck: the overflow, and at least
  // one where one statement's share is every session, so that it never leaves the others none.
  size_t Spare() const { return std::max<size_t>(overflow, Share() >= size ? 1 : 0); }
};

// Where a statement goes, given this loop's sessions and how many are being opened, in this
// order: behind the same statement where that session has room (held up there, it would be held
// up by the same thing anywhere); a fresh session when asked; nowhere else once the statement is
// next on its share of sessions (it waits for room behind itself); an idle session (checked
// first); a new one while under the size; a read into another statement's group of this turn; the
// least loaded session that is not stuck and has room; a spare session past the size while every
// session is stuck; else it waits. No session ever carries more than `depth` statements. So
// different statements share a session (and whatever holds one of them up) only once every
// session is busy.
Placement Place(std::span<const LinkView> links, size_t opening, const Want& want,
                const Limits& limits);

class LoopPool;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `cancels` sends the cancel requests of this pool's sessions (shared with the pools before).
  // `reads`: the pool of the reads' own sessions (opened with settings.read_conninfo).
  Pool(PoolSettings settings, std::shared_ptr<CancelThread> cancels, bool reads = false);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const PoolSettings& Settings() const { return settings_; }

  // The pool of this thread's loop, made at its first use. REQUIRES: on a loop.
  std::shared_ptr<LoopPool> Here();

  // Later handles and sessions fail; each loop closes its idle sessions, and the others once
  // their statements are through. From any thread.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  PoolStats Stats() const;

  // Shared by the loops' pools and their sessions, each update on its own.
  struct Counters {
    std::atomic<int64_t> open{0};
    LinkCounters links;  // kept by the sessions
    std::atomic<int64_t> waiting{0};
    std::atomic<uint64_t> leases{0};
    std::atomic<int64_t> waited_ns{0};
    std::atomic<uint64_t> failures{0};
  };
  Counters& counters() { return counters_; }

  // A session opened (`opened`) or gone, counted by its server and role for the metrics.
  void CountSession(const Link& link, bool opened);

 private:
  friend class LoopPool;
  struct Member {
    loop::Loop* loop;
    std::weak_ptr<LoopPool> pool;
  };

  const PoolSettings settings_;
  const std::shared_ptr<CancelThread> cancels_;
  const uintptr_t key_;  // names this pool's slot in each loop
  const bool reads_;
  Counters counters_;
  mutable std::mutex servers_mu_;
  std::map<std::pair<std::string, bool>, size_t> servers_;  // guarded: by server and standby
  std::string primary_;           // guarded: the server of the last write session opened
  uint64_t primary_changes_ = 0;  // guarded
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<Member> members_;  // guarded by mu_; each removed by its LoopPool as it goes
};

class LoopPool : public std::enable_shared_from_this<LoopPool> {
 public:
  LoopPool(std::shared_ptr<Pool> pool, loop::Loop& loop);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // Whether the server can be reached: a session of this loop is open (or being opened), or one
  // opens now, proved by its first statement. Where a statement goes is decided when it is sent.
  Task<Status> Ready();

  // A session for `st`, placed as Place says; waits at most the pool's wait.
  Task<Result<std::shared_ptr<Link>>> Take(const Statement& st, bool fresh);

  // A session of the caller's own, outside the pool (pool size 0).
  Task<Result<std::shared_ptr<Link>>> OpenOwn();

  const PoolSettings& Settings() const { return pool_->settings_; }

  // Closes the idle sessions of a closed pool and answers its waiters.
  void CloseIdle();

 private:
  void AssertOnLoop() const;
  // The decision for `st` (null: any statement) and, for kUse and kCheckIdle, its session.
  Placement Decide(const Statement* st, bool fresh);
  // Opens a session for the pool (`pooled`, for statement `sql`, empty for none) or for one caller.
  Task<Result<std::shared_ptr<Link>>> Open(bool pooled, std::string sql);
  Task<Result<std::shared_ptr<Link>>> Find(const Statement* st, bool fresh);
  // Waits for a change, or `deadline`; `behind` names the statement whose copies it waits behind
  // (null: it waits for a session).
  Task<bool> WaitForChange(std::chrono::steady_clock::time_point deadline,
                           const std::string* behind);
  // The first time a busy session of this loop becomes stuck (a spare session may open then);
  // time_point::max() with none busy.
  std::chrono::steady_clock::time_point NextStuck() const;
  void Changed(const Link& link, std::string_view ended_sql);
  void Tidy();
  struct Waiter;
  std::deque<std::shared_ptr<Waiter>>& Line(const std::string& behind);
  static void WakeLine(std::deque<std::shared_ptr<Waiter>> line);
  void Wake();
  void WakeChanged();
  Error WaitFailure() const;

  const std::shared_ptr<Pool> pool_;
  loop::Loop& loop_;
  const LinkSettings link_settings_;
  const Limits limits_;
  std::vector<std::shared_ptr<Link>> links_;  // open (or found dead, until tidied)
  std::vector<std::string> opening_;  // sessions being opened, each by the statement it is for
  std::deque<std::shared_ptr<Waiter>> waiters_;  // for a session, oldest first
  // For room behind their own copies, by the statement's text, oldest first.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> behind_;
  std::vector<std::string> wake_behind_;  // lines of behind_ to wake at the next look
  bool wake_all_behind_ = false;
  bool tidy_posted_ = false;
  // A session was lost: those idle now may have been lost with it (a failover, a middlebox that
  // forgot its connections), so they are closed rather than tried with a write.
  bool idle_suspect_ = false;
  std::vector<LinkView> views_;  // scratch for Decide
};

}  // namespace api::database
