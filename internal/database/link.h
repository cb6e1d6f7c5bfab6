// One pooled PostgreSQL session in pipeline mode, driven from the event loop: statements of
// many requests travel on it in order, each in a segment of its own that ends in a Sync (its own
// implicit transaction), and each gets its own outcome. Internal to the database layer.
//
// Threads: the pool's mutex guards the fields marked "pool"; everything else belongs to the loop
// the link is bound to while statements are in flight (a link with none is bound to no loop).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>
#include <deque>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/statement.h"
#include "internal/loop/loop.h"
#include "internal/pg/result.h"

namespace api::database {

class Pool;
struct Watch;

class Link {
 public:
  // `statement_timeout` (zero: none) bounds how long a statement may run before the server is
  // asked to cancel it.
  Link(Pool& pool, std::string conninfo, std::chrono::milliseconds statement_timeout)
      : pool_(pool), conninfo_(std::move(conninfo)), statement_timeout_(statement_timeout) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects without blocking on this thread's loop, then proves the session and checks its
  // settings. `timeout` bounds the whole (zero: no bound).
  Task<Status> Open(std::chrono::milliseconds timeout);

  // Sends `st` and resumes the caller when it has ended. The pool has counted it in `depth`
  // and bound the link to this thread's loop.
  Task<Status> Run(std::unique_ptr<Statement> st);

  // Whether the session ended, or the server left something on the socket while nothing was in
  // flight (a session that the server terminated leaves a message or end-of-file there). Only
  // while no statement is in flight and nobody else may bind the link.
  bool Broken() const;

  // Closes the session now. Only while no statement is in flight.
  void Close();

  const std::string& ConnInfo() const { return conninfo_; }
  // The text of the statement at the head of those in flight (empty with none). From the loop
  // the link is bound to.
  std::string_view HeadSql() const {
    return queue_.empty() ? std::string_view() : std::string_view(queue_.front()->sql);
  }
  // Nanoseconds on the steady clock of the last sign of life with statements in flight.
  int64_t LastProgress() const { return progress_.load(std::memory_order_relaxed); }

  // Pool bookkeeping (guarded by the pool's mutex).
  size_t depth = 0;                  // statements in flight
  size_t claims = 0;                 // handles that hold the link
  loop::Loop* bound = nullptr;       // the loop of the statements in flight
  bool opening = false;              // being opened; usable once open
  bool checking = false;             // being checked before a lease
  bool dead = false;                 // ended or found broken; closed once nobody holds it
  bool retired = false;              // left in a transaction: closed once nobody holds it
  const void* reserved_by = nullptr; // for that handle alone (its transaction, or its session)
  bool in_transaction = false;       // left inside a transaction by reserved_by's statement
  bool exclusive = false;            // a session of one handle (pool size 0), closed after it
  loop::Loop* home = nullptr;        // the loop it last ran statements on (its socket is
                                     // registered there)

  // Owned by the loop the link is bound to (the pool reads it only from that loop): statements
  // sent in this turn of the loop wait for its end to leave together.
  bool corked = false;

 private:
  Task<Status> CheckSession();
  Task<Result<std::vector<std::string>>> Direct(const char* sql);
  bool Enqueue(std::unique_ptr<Statement> st);
  bool CloseGroup();
  bool Send(Statement& st);
  void Arm();
  void OnReadable();
  bool SocketReadable() const;
  void OnWritable();
  void Cork();
  void SendCorked();
  bool ListsInFlight() const;
  void Flush();
  void Process();
  void AskRowByRow(Statement& head);
  void Take(pg::ResultPtr r);
  void ReadRows(Statement& st, const PGresult* res);
  void Finish();
  std::unique_ptr<Statement> PopHead();
  void Conclude(std::unique_ptr<Statement> st);
  void FailAll();
  void Complete(std::unique_ptr<Statement> st, Status status);
  enum class Again { kAsBefore, kUnnamed, kPreparedAfresh, kSkipped };
  // How often a read skipped because of another read's failure is sent again.
  static constexpr int kMaxSkips = 8;
  void Resend(std::unique_ptr<Statement> st, Again how);
  void Settle();
  void Idle();
  void Release();
  void NoteProgress();
  void ArmDeadline();
  void Cancel();

  Pool& pool_;
  std::string conninfo_;
  std::chrono::milliseconds statement_timeout_;
  const Statement* cancelled_ = nullptr;  // the statement a cancel request was sent for
  pg::ConnPtr conn_;
  int fd_ = -1;
  std::shared_ptr<Watch> watch_;  // the socket's registration with the loop last used
  std::deque<std::unique_ptr<Statement>> queue_;  // in flight, oldest first
  std::unordered_set<std::string> prepared_;      // names prepared (or being prepared) here
  std::vector<pg::ColumnValue> row_;              // the columns of the row being read
  std::atomic<int64_t> progress_{0};
  bool broken_ = false;
  bool flush_pending_ = false;
  size_t ended_ = 0;  // statements of handles ended since the pool was last told
  size_t ended_in_group_ = 0;  // reads ended whose group's Sync has not come back yet
  bool open_group_ = false;    // reads sent in this turn of the loop wait for their Sync
  size_t group_bytes_ = 0;     // our count of the open group's bytes
  size_t group_size_ = 0;      // its reads: the last ones in the queue, not yet handed to libpq
  // A group's bound, against libpq's 8 KiB, and our count of one statement's message framing.
  static constexpr size_t kGroupBytes = 4096;
  static constexpr size_t kMessageBytes = 64;
  bool holding_ = false;       // the open group waits for the answers in flight
  size_t syncs_in_flight_ = 0; // Syncs sent whose answer has not come back
};

}  // namespace api::database
