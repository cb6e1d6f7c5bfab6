// One PostgreSQL session in pipeline mode, owned by one loop's pool and driven from that loop.
// Statements of many requests travel on it in order. A write travels in a segment of its own that
// ends in a Sync (its own implicit transaction); the reads handed to it travel together in one
// segment (a group), so the server commits, answers and flushes once for all of them. A group
// leaves at the end of the loop's turn, or, while answers are due on the session (and no list
// streams), once they are in: the busier the session, the larger its groups.
// Every statement gets its own outcome when its segment's Sync comes back.
//
// Threads: every member function runs on the loop the link was made on (asserted); nothing of it
// is shared with another thread, so nothing is locked. Internal to the database layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/statement.h"
#include "internal/loop/io.h"
#include "internal/loop/loop.h"
#include "internal/pg/result.h"

namespace api::database {

// libpq writes out what it holds once it holds 8 KiB: a group of reads, which starts on an empty
// buffer, stays below this by the protocol's framing of its messages so that no part of it
// leaves before its Sync (a pooler in transaction mode must never see part of a transaction).
inline constexpr size_t kGroupBytes = 8192 - 5;  // less the Sync

// An upper bound of the bytes a statement's messages take (Parse when `parse`, Bind, Describe,
// Execute): 48, the name twice, the text, and 8 bytes and the text of each parameter.
size_t MessageBytes(const Statement& st, bool parse);

// What a read of `bytes` does, given the group of this turn (`reads` of `group_bytes` so far;
// none open when `reads` is 0) and at most `max_reads` reads to a group.
enum class GroupStep {
  kJoin,      // joins the open group, or opens one
  kNewGroup,  // the open group leaves now; the read opens the next one
  kAlone,     // too large for any group: a segment of its own
};
GroupStep GroupFor(size_t reads, size_t group_bytes, size_t bytes, size_t max_reads);

// Sends the server's cancel requests, in order, on one thread that lives from OpenPool to
// ClosePool. libpq has no cancel request that waits on the loop (PQcancel, as of libpq 15, opens a
// connection of its own and blocks until the server has the request), so none is made on an I/O
// thread. A request that hangs (a server that does not answer) holds up the ones sent after it:
// they wait behind it (they would most likely go to the same server).
//
// Threads: Send from any thread; Stop from one thread at a time, any but its own.
class CancelThread {
 public:
  CancelThread();
  ~CancelThread();  // as Stop
  CancelThread(const CancelThread&) = delete;
  CancelThread& operator=(const CancelThread&) = delete;

  // Takes `cancel`: freed once its request is sent, or dropped unsent after Stop.
  void Send(PGcancel* cancel);

  // Drops the requests not yet sent and joins the thread once the one being sent (if any) is
  // through. One that hangs is waited for a second at most, and then left to end on its own:
  // a process that is ending must not wait for an unreachable server.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct LinkSettings {
  std::string conninfo;
  // How long a statement may wait and run, counted from when it was asked for (its due time),
  // before the server is asked to cancel it (zero: no bound).
  std::chrono::milliseconds statement_timeout{0};
  size_t group_size = 8;  // most reads in one group
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Clock = std::chrono::steady_clock;

  // `busy` counts, for the pool's metrics, the sessions with statements in flight; `cancels`
  // sends the cancel requests of statements past their time.
  Link(loop::Loop& loop, const LinkSettings& settings, std::atomic<int64_t>* busy,
       std::shared_ptr<CancelThread> cancels);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects without blocking the loop, then proves the session with its first statement and
  // checks its settings; `timeout` bounds all of it (zero: no bound). On failure the link is dead.
  // REQUIRES: called once, before anything else.
  Task<Status> Open(std::chrono::milliseconds timeout);

  // Sends `st` (a read joins the group of this turn) and resumes the caller with its outcome.
  // `st` must outlive the wait. On a dead link it ends at once, lost before it left.
  Task<Outcome> Run(Statement& st);

  // Ends the session now: every statement in flight ends as lost.
  void Close();

  // Called (on the loop) after statements ended or the session died; the pool looks again.
  void OnChange(std::function<void()> f) { on_change_ = std::move(f); }

  bool Dead() const { return dead_; }
  // Dead because the session was lost (not closed by the pool): the network or the server ended it.
  bool Lost() const { return dead_ && !closed_; }
  // Statements sent or waiting in the open group, whose outcome is due.
  size_t Depth() const { return depth_; }
  // Statements in flight and no sign of life for `after`.
  bool Stuck(Clock::time_point now, std::chrono::milliseconds after) const {
    return depth_ > 0 && now - progress_ > after;
  }
  // When it is stuck if nothing moves before (time_point::max() with nothing in flight).
  Clock::time_point StuckAt(std::chrono::milliseconds after) const {
    return depth_ > 0 ? progress_ + after + std::chrono::milliseconds(1) : Clock::time_point::max();
  }
  // Reads may join the group of this turn, which has room for more.
  bool GroupHasRoom() const { return group_ != nullptr && group_->statements.size() < group_size(); }
  // The text of the statement next to be answered (empty with none).
  std::string_view HeadSql() const;
  // With no statement of a request in flight: whether the server ended the session, or left
  // anything on it while nothing was due. A broken one is dead afterwards.
  bool FoundBroken();

 private:
  struct Segment {
    std::vector<Statement*> statements;
    bool sent = false;  // a group waits for the end of the turn
    std::optional<Error> sync_failure;  // reported at the Sync (a commit that failed)
  };
  struct Command {
    enum Kind { kPrepare, kExecute, kSync } kind;
    Statement* st;  // null for the session's own statements and for Syncs
    bool row_by_row = false;
  };

  void AssertOnLoop() const;
  size_t group_size() const { return settings_.group_size; }
  Task<Status> CheckSession(Clock::time_point deadline);
  Task<Result<std::vector<std::string>>> Direct(const char* sql, Clock::time_point deadline);
  Task<bool> WaitSocket(int fd, bool write, Clock::time_point deadline);
  void Enqueue(Statement& st);
  void CloseGroup();
  bool AnswersDue() const;
  bool ListInFlight() const;
  bool Send(Statement* st, bool with_sync);
  bool SendOwn(const std::string& sql);
  void Flush();
  void WatchRead();
  void WatchWrite();
  void OnReadable();
  void Process();
  void Take(Command& c, pg::ResultPtr r);
  void ReadRows(Statement& st, const PGresult* res);
  // Every statement ends once, through EndStatement, which hands it its outcome: when the Sync of
  // its segment comes back (EndSegment), or when the session dies (Die).
  void EndSegment();
  Outcome OutcomeOf(Statement& st, const std::optional<Error>& sync_failure);
  // The outcome of a statement that never left: the session was lost first.
  static Outcome NeverLeft();
  void EndStatement(Statement* st, Outcome outcome);
  void Die();
  void Changed();
  void ArmDeadline();
  void Cancel();

  loop::Loop& loop_;
  const LinkSettings settings_;
  pg::ConnPtr conn_;
  // A duplicate of the session's socket, registered with the loop: libpq may close its own at any
  // failure, and ours stays valid (and cannot be reused by another socket) until Close.
  std::optional<loop::FdWatch> socket_;
  std::optional<loop::Timer> deadline_;
  bool reading_ = false;
  bool writing_ = false;
  bool flush_pending_ = false;
  bool dead_ = false;
  bool closed_ = false;  // ended by Close
  size_t depth_ = 0;
  Clock::time_point progress_{};  // last sign of life with statements in flight
  std::deque<Segment> segments_;  // in flight, oldest first; an open group is the last
  Segment* group_ = nullptr;      // the group of this turn, not yet sent
  bool group_held_ = false;       // it leaves once the answers due are in, not at the turn's end
  size_t group_bytes_ = 0;
  std::deque<Command> commands_;  // handed to libpq, results due, oldest first
  Statement* timed_ = nullptr;  // whose deadline is armed
  uint64_t deadline_serial_ = 0;      // tells a stale expiry from the armed one
  std::unordered_set<std::string> prepared_;  // names prepared (or being prepared) here
  std::vector<pg::ColumnValue> row_;           // the columns of the row being read
  std::function<void()> on_change_;
  std::atomic<int64_t>* busy_;
  const std::shared_ptr<CancelThread> cancels_;
};

}  // namespace api::database
