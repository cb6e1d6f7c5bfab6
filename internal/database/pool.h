// The process-wide pool of pipelined database sessions behind ConnectDB.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/loop/loop.h"

namespace api::database {

class Link;
struct Waiter;

struct PoolSettings {
  size_t size = 16;  // most sessions open at once; 0 opens a fresh one per handle, closed after it
  std::chrono::milliseconds wait{5000};  // how long a handle waits for a usable session
  bool statement_cache = true;           // statements are prepared once per session, by name
  // Statements in flight on one session at once. Each travels in a segment of its own ending in
  // a Sync, which a transaction-mode pooler keeps together (it may hand the segments of one
  // pipeline to different server sessions, and answers each in order).
  size_t pipeline_depth = 8;
  // A session with statements in flight that has shown no sign of life for this long is stuck:
  // no further statement is sent behind it.
  std::chrono::milliseconds stuck_after{20};
  size_t overflow = 0;  // sessions past `size` while every open one is stuck
  std::chrono::milliseconds connect_timeout{10000};  // 0: none
  // How long a statement may run before the server is asked to cancel it (a cancel request: it
  // works behind poolers, where a session setting would not last). 0: no bound.
  std::chrono::milliseconds statement_timeout{0};
};

// What the pool has done so far, for the operators' metrics.
struct PoolStats {
  size_t open = 0;     // sessions open or being opened, claimed or idle
  size_t idle = 0;     // sessions open that no handle holds
  size_t waiting = 0;  // claims waiting for a usable session
  uint64_t leases = 0;                    // claims asked for
  std::chrono::nanoseconds waited{0};     // time claims spent waiting for a usable session, in all
  uint64_t failures = 0;                  // claims that failed: no usable session in time, or
                                          // opening one failed
};

// Thread safety: every member function may be called from any thread; mu_ guards the pool's
// state and the links' fields marked "pool" in link.h. Waiters are answered on their own loops.
//
// Hands out sessions to handles. Many handles may hold one session at once: their statements
// share its pipeline. A handle is given the session of its own loop whose statements of this
// turn have not been written yet (they then leave together), else an idle session (one last used
// by its loop first), else a new one while fewer than `size` are open, else the least loaded
// session of its own loop that is not stuck and has room in its pipeline; else it waits, at most
// `wait`.
class Pool {
 public:
  explicit Pool(PoolSettings settings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const PoolSettings& Settings() const { return settings_; }

  // A session of `conninfo` for `holder`: checked first when it was idle, opened without
  // blocking when new. Fails when none is usable within the wait (kPoolExhausted), or with the
  // failure to open one (kUnreachable).
  // With `enter`, a statement of the holder is counted in flight on it at once (as Enter does).
  Task<Result<Link*>> Claim(const std::string& conninfo, const void* holder, bool enter = false);

  // Ends `holder`'s hold on `link`.
  void Unclaim(Link* link, const void* holder) noexcept;

  // Before a statement of `holder` is sent on `link` from this thread's loop: counts it in
  // flight and binds the link to the loop. False when the link cannot take it here (broken,
  // stuck, full, busy on another loop, inside another handle's transaction); the caller then
  // claims another. `first` tells that nothing else was in flight (so the link may be checked).
  // The statement (`sql`) goes where it waits least for what it needs: behind the same statement
  // on a session of this loop (held up there, it would be held up by the same thing anywhere;
  // running, it shares the round trip), or with statements of this turn not written yet. Either
  // moves the hold (and `link`) there.
  bool Enter(Link*& link, const void* holder, std::string_view sql, bool& first);
  // Takes back an Enter whose statement was not sent.
  void Unenter(Link* link, bool broken);

  // From the link's loop after results: `ended` statements of handles ended, and whether the
  // session broke. The link may be gone afterwards.
  void Settled(Link* link, size_t ended, bool broken);
  // From the link's loop after a statement ended: whether the session is now inside a
  // transaction opened by `holder` (it is then kept for that handle alone).
  void NoteTransaction(Link* link, const void* holder, bool inside);

  // Closes the idle sessions now and each other one when it is given back; later claims fail.
  void Close();

  // Sessions open or being opened.
  size_t OpenCount();

  PoolStats Stats();

 public:
  struct Decision {
    enum Kind { kLink, kCheck, kOpen, kWait, kFail } kind = kWait;
    Link* link = nullptr;
    Error failure;
    bool check = false;  // kLink: entered with nothing else in flight, so worth a look
  };

 private:
  Decision Decide(loop::Loop* loop, const std::string& conninfo, const void* holder, bool enter);
  void EnterLocked(Link& link, loop::Loop* loop);
  // With mu_ held: a session of `loop` with statements of this turn not yet written, and room.
  Link* Corked(loop::Loop* loop, const void* holder, int64_t now);
  // With mu_ held: a session of `loop` with `sql` at the head of its statements in flight, and
  // room (a stuck one always has room for it: it waits for the same thing).
  Link* SameStatement(loop::Loop* loop, std::string_view sql, int64_t now);
  // With mu_ held: an idle session nobody holds, one that last ran on `loop` first.
  Link* Idle(loop::Loop* loop);
  bool Usable(const Link& link, loop::Loop* loop, const void* holder, int64_t now) const;
  bool Stuck(const Link& link, int64_t now) const;
  void Wake(std::unique_lock<std::mutex>& lock);
  static void Answer(std::shared_ptr<Waiter> waiter, Decision decision);
  // Removes `link` when nobody holds it and it is dead or retired; returns it for closing.
  std::unique_ptr<Link> TakeIfFinished(Link* link);
  // With mu_ held: the claimer found `link` broken and lets go of it; returns it for closing
  // once nobody else holds it.
  std::unique_ptr<Link> GiveUpBroken(Link& link);
  Link* NewLink(const std::string& conninfo, const void* holder);
  Task<Result<Link*>> Find(const std::string& conninfo, const void* holder, bool enter);
  Task<Decision> CountedWait(loop::Loop* loop, const std::string& conninfo, const void* holder,
                             bool enter);
  Task<Decision> WaitForDecision(loop::Loop* loop, const std::string& conninfo, const void* holder,
                                 bool enter);
  Error WaitFailure() const;

  const PoolSettings settings_;  // fixed at construction: read without the lock
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;     // guarded by mu_
  size_t open_ = 0;                              // guarded by mu_; links not dead
  bool closed_ = false;                          // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;   // guarded by mu_
  std::vector<std::unique_ptr<Link>> unwanted_;  // guarded by mu_; left by Decide, closed by Claim
  PoolStats counted_;  // guarded by mu_; the counters (open and idle are read from the links)
};

// The pool ConnectDB uses: the last one ResetSharedPool put in place, or one with the default
// settings made at first use.
std::shared_ptr<Pool> SharedPool();

// Puts a new pool with `settings` in the shared one's place. Handles of the old pool end in it.
void ResetSharedPool(PoolSettings settings);

// Closes the shared pool (when one was made) as Pool::Close does; for the end of the process.
void CloseSharedPool();

}  // namespace api::database
