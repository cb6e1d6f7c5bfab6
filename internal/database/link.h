// One PostgreSQL session in pipeline mode, owned by one loop's pool and driven from that loop.
// Statements of many requests travel on it in order. A write travels in a segment of its own that
// ends in a Sync (its own implicit transaction); the reads handed to it travel together in one
// segment (a group), so the server commits, answers and flushes once for all of them. A group
// leaves at the end of the loop's turn, or, while answers are due on the session (and no list
// streams), once they are in: the busier the session, the larger its groups.
// One record keeps what was handed to libpq, in the order handed (the wire): every result is
// matched against its front, every Sync must close exactly its front segment, and a session whose
// replies do not match is closed (its statements fail) rather than believed. Every statement gets
// its own outcome when its segment's Sync comes back.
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
  size_t depth = 8;  // most statements in flight on the session, and so in one group of reads
};

// What the sessions of a pool report together, for the operators' metrics.
struct LinkCounters {
  std::atomic<int64_t> busy{0};       // sessions with statements in flight
  std::atomic<int64_t> in_flight{0};  // statements in flight, on every session
  std::atomic<uint64_t> deepest{0};   // most statements one session has carried at once
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Clock = std::chrono::steady_clock;

  // `counters` are shared with the pool's other sessions; `cancels` sends the cancel requests of
  // statements past their time.
  Link(loop::Loop& loop, const LinkSettings& settings, LinkCounters* counters,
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
  // REQUIRES: HasRoom() (the pool places nothing past the settings' depth).
  Task<Outcome> Run(Statement& st);
  // As Run, without waiting: `done` gets the outcome, on the loop (at once on a dead link), so
  // that a caller can have two statements of its own on the session.
  void Start(Statement& st, std::function<void(Outcome)> done);
  bool HasRoom() const { return depth_ < settings_.depth; }

  // Ends the session now: every statement in flight ends as lost.
  void Close();

  // Called (on the loop) after a statement ended (with its text) or the session died (with none);
  // the pool looks again.
  using ChangeFn = std::function<void(std::string_view ended_sql)>;
  void OnChange(ChangeFn f) { on_change_ = std::move(f); }

  bool Dead() const { return dead_; }
  // Dead because the session was lost (not closed by the pool): the network or the server ended it.
  bool Lost() const { return dead_ && !closed_; }
  // Statements whose outcome is due: on the wire, or in the group of this turn.
  size_t Depth() const { return depth_; }
  // Statements in flight and no sign of life for `after`.
  bool Stuck(Clock::time_point now, std::chrono::milliseconds after) const {
    return depth_ > 0 && now - last_heard_ > after;
  }
  // When it is stuck if nothing moves before (time_point::max() with nothing in flight).
  Clock::time_point StuckAt(std::chrono::milliseconds after) const {
    return depth_ > 0 ? last_heard_ + after + std::chrono::milliseconds(1)
                      : Clock::time_point::max();
  }
  // Reads may join the group of this turn, which has room for more.
  bool GroupHasRoom() const { return !group_.empty() && depth_ < settings_.depth; }
  // The text of the statement next to be answered (empty with none).
  std::string_view HeadSql() const;
  // With no statement of a request in flight: whether the server ended the session, or left
  // anything on it while nothing was due. A broken one is dead afterwards.
  bool FoundBroken();
  // The server the session opened on ("host:port"), and whether it was a hot standby then.
  const std::string& Server() const { return server_; }
  bool OnStandby() const { return on_standby_; }

 private:
  // What the session's own statement (its proof, its settings check, a DEALLOCATE) answered.
  struct OwnAnswer {
    bool ended = false;
    std::optional<Result<std::vector<std::string>>> first_row;  // or its failure
  };
  // One command handed to libpq, whose results come back in the order it was handed.
  struct Command {
    enum Kind { kPrepare, kExecute, kOwn } kind;
    Statement* st = nullptr;  // kPrepare, kExecute
    bool row_by_row = false;  // a list: its rows are taken one at a time
  };
  // What was handed to libpq in one step, up to and including a Sync: the request statements of
  // `statements` (one alone, or a group of reads), or the session's own statement `own_sql`.
  // Every statement of it ends when its Sync comes back.
  struct Segment {
    std::vector<Statement*> statements;
    std::string own_sql;
    std::shared_ptr<OwnAnswer> own_answer;  // null when the answer is of no interest
    std::vector<Command> commands;  // filled as handed; their results come before the Sync
    size_t answered = 0;            // commands whose results are all in
    std::optional<Error> sync_failure;  // reported at the Sync (a commit that failed)

    static Segment Of(std::vector<Statement*> statements) {
      Segment seg;
      seg.statements = std::move(statements);
      return seg;
    }
    static Segment Own(std::string sql, std::shared_ptr<OwnAnswer> answer = nullptr) {
      Segment seg;
      seg.own_sql = std::move(sql);
      seg.own_answer = std::move(answer);
      return seg;
    }
  };

  void AssertOnLoop() const;
  // In test builds: every statement counted in flight is in the wire's record or the group, once.
  void CheckRecord() const;
  Task<Status> CheckSession(Clock::time_point deadline);
  Task<Result<std::vector<std::string>>> Direct(const char* sql, Clock::time_point deadline);
  Task<bool> WaitSocket(int fd, bool write, Clock::time_point deadline);
  void Enqueue(Statement& st);
  void OpenGroup();
  void CloseGroup();
  bool ListOnWire() const;
  // The one way anything reaches libpq: `segment` is appended to the wire's record as it is
  // handed over, Sync included. False when libpq refused; the session is then to die.
  bool Send(Segment segment);
  bool SendStatement(Statement& st, std::vector<Command>& commands);
  void Sent();
  void Flush();
  void WatchRead();
  void WatchWrite();
  void OnReadable();
  void Process();
  bool Take(const Command& c, Segment& seg, pg::ResultPtr r);
  void ReadRows(Statement& st, const PGresult* res);
  // Every statement ends once, through EndStatement, which hands it its outcome: when the Sync of
  // its segment comes back (EndSegment), or when the session dies (Die).
  void EndSegment();
  Outcome OutcomeOf(Statement& st, const std::optional<Error>& sync_failure,
                    std::vector<std::string>& to_deallocate);
  // The outcome of a statement that never left: the session was lost first.
  static Outcome NeverLeft();
  void EndStatement(Statement* st, Outcome outcome);
  // The server's replies do not match what was handed to libpq: nothing more is believed.
  void OutOfStep(std::string_view what);
  void Die(std::optional<Error> reason = std::nullopt);
  void Changed(std::string_view ended_sql);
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
  bool refused_read_only_ = false;  // a statement was refused as read-only: a standby now
  std::string server_;
  bool on_standby_ = false;
  size_t depth_ = 0;
  Clock::time_point last_heard_{};  // last sign of life with statements in flight
  // The wire: what was handed to libpq, in the order handed, each segment closed by its Sync.
  // The server answers in this order; nothing else keeps an order of what was sent.
  std::deque<Segment> wire_;
  // The group of reads of this turn: not handed to libpq yet, and so not on the wire.
  std::vector<Statement*> group_;
  uint64_t group_serial_ = 0;  // tells the group a posted close was for from a later one
  bool group_held_ = false;    // it leaves once the answers due are in, not at the turn's end
  size_t group_bytes_ = 0;
  Statement* timed_ = nullptr;    // whose deadline is armed
  uint64_t deadline_serial_ = 0;  // tells a stale expiry from the armed one
  std::unordered_set<std::string> prepared_;  // names prepared (or being prepared) here
  std::vector<pg::ColumnValue> row_;           // the columns of the row being read
  ChangeFn on_change_;
  LinkCounters* counters_;
  const std::shared_ptr<CancelThread> cancels_;
};

}  // namespace api::database
