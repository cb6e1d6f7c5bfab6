#include "internal/database/link.h"

#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/loop/later.h"
#include "internal/database/list_size.h"
#include "internal/database/pool.h"
#include "internal/loop/asio_loop.h"
#include "internal/pg/errors.h"
#include "internal/pg/session.h"

namespace api::database {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// The socket's registration with one loop's reactor and its waits. It outlives a stretch of
// statements in flight, so that a link used again on the same loop costs no registration; a link
// taken up by another loop registers afresh there. Wait handlers hold it and look at `active`
// first: once it is let go the link may be in another loop's hands, or gone.
struct Watch final : loop::Registration {
  Watch(loop::Loop& l, int fd) : loop(&l) {
    socket.emplace(l.io, fd);
    deadline.emplace(l.io);
  }
  ~Watch() { LetGo(); }

  // The socket is libpq's to close: it is released, never closed, here. The I/O objects go
  // with it, since they may not outlive the loop's reactor. From the link's thread while
  // nothing is in flight, from its loop, or from the loop's end.
  void LetGo() override {
    std::lock_guard lock(mu);
    if (let_go.exchange(true)) return;
    active = false;
    deadline->cancel();
    deadline.reset();
    socket->cancel();
    socket->release();
    socket.reset();
  }

  loop::Loop* loop;  // whose reactor the socket is registered with
  // Both present until LetGo; used only from `loop` while `active`.
  std::optional<Descriptor> socket;
  std::optional<asio::steady_timer> deadline;  // of the statement at the head, with a timeout
  bool active = true;
  bool reading = false;
  bool writing = false;
  std::mutex mu;                    // LetGo may come from the loop's end on another thread
  std::atomic<bool> let_go{false};  // the registration is gone (or going)
};

namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view StateOf(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr ? std::string_view(state) : std::string_view();
}

// Failures that come from what a named statement was prepared against (a table or type changed
// since): raised while the statement was being planned again, before it ran.
bool PreparedAgainst(std::string_view state) {
  return state == pg::sqlstate::kFeatureNotSupported || state == pg::sqlstate::kUnknownPrepared ||
         state.starts_with("42");
}

// One wait for `fd` to be readable (or writable) on this thread's loop, bounded by `deadline`
// (none when zero). False when the deadline passed first.
Task<bool> WaitSocket(int fd, bool write, std::chrono::steady_clock::time_point deadline) {
  struct State {
    State(asio::io_context& io, int fd) : socket(io, fd), timer(io) {}
    ~State() {
      if (socket.is_open()) socket.release();
    }
    Descriptor socket;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto state = std::make_shared<State>(loop::Current()->io, fd);
  co_await loop::Later<bool>{[&](std::function<void(bool)> done) {
    state->socket.async_wait(write ? Descriptor::wait_write : Descriptor::wait_read,
                             [state, done](const boost::system::error_code&) {
                               state->timer.cancel();
                               done(true);
                             });
    if (deadline != std::chrono::steady_clock::time_point()) {
      state->timer.expires_at(deadline);
      state->timer.async_wait([state](const boost::system::error_code& ec) {
        if (ec) return;
        state->timed_out = true;
        state->socket.cancel();
      });
    }
  }};
  state->socket.release();
  co_return !state->timed_out;
}

}  // namespace

Link::~Link() { Release(); }

Task<Status> Link::Open(std::chrono::milliseconds timeout) {
  if (auto s = pg::CheckConnInfo(conninfo_); !s) co_return s;
  const pg::ConnectParams params = pg::ConnectParamsFor(conninfo_);
  conn_.reset(PQconnectStartParams(params.keywords.data(), params.values.data(),
                                   /*expand_dbname=*/1));
  if (conn_ == nullptr) co_return Fail(ErrorKind::kUnreachable, pg::ServerFailure("out of memory"));
  PGconn* conn = conn_.get();
  const auto deadline = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                            : std::chrono::steady_clock::time_point();
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (PQstatus(conn) == CONNECTION_BAD || polled == PGRES_POLLING_FAILED) {
      co_return Fail(ErrorKind::kUnreachable, pg::ConnectFailureOf(conn));
    }
    if (!co_await WaitSocket(PQsocket(conn), polled == PGRES_POLLING_WRITING, deadline)) {
      const char* host = PQhost(conn);
      const char* port = PQport(conn);
      co_return Fail(ErrorKind::kUnreachable,
                     pg::ConnectFailure("connection to server failed: timeout expired",
                                        host != nullptr ? host : "", port != nullptr ? port : ""));
    }
    polled = PQconnectPoll(conn);
  }
  fd_ = PQsocket(conn);
  if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1) {
    co_return Fail(ErrorKind::kUnreachable, pg::StatementFailure(conn, nullptr).text);
  }
  // A session that cannot run its first statement was not opened, whatever the statement met.
  Status checked = co_await CheckSession();
  if (!checked) co_return Fail(ErrorKind::kUnreachable, std::move(checked.error().text));
  co_return Ok();
}

// The first statement of a session proves it and reads the settings the service relies on; a
// server (or a role or database setting) that rounds floats or writes dates otherwise is
// corrected for this session.
Task<Status> Link::CheckSession() {
  auto settings = co_await Direct(pg::kSettingsQuery);
  if (!settings) co_return std::unexpected(settings.error());
  if (settings->size() == 2 &&
      pg::SettingsAsNeeded((*settings)[0], (*settings)[1], PQserverVersion(conn_.get()))) {
    co_return Ok();
  }
  for (const char* fix : pg::kSettingsFixes) {
    if (auto set = co_await Direct(fix); !set) co_return std::unexpected(set.error());
  }
  co_return Ok();
}

// Runs `sql` alone on the session (before any statement of a request) and gives the first
// row's values.
Task<Result<std::vector<std::string>>> Link::Direct(const char* sql) {
  PGconn* conn = conn_.get();
  if (PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
      PQpipelineSync(conn) != 1) {
    co_return std::unexpected(pg::StatementFailure(conn, nullptr));
  }
  const auto none = std::chrono::steady_clock::time_point();
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) co_return std::unexpected(pg::StatementFailure(conn, nullptr));
    co_await WaitSocket(fd_, true, none);
  }
  std::optional<Result<std::vector<std::string>>> outcome;
  while (true) {
    while (!PQisBusy(conn)) {
      pg::ResultPtr r(PQgetResult(conn));
      if (r == nullptr) continue;
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC) {
        co_return outcome.value_or(
            Fail(ErrorKind::kConnectionLost, std::string(pg::kBadConnection)));
      }
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        std::vector<std::string> values;
        for (int f = 0; PQntuples(r.get()) > 0 && f < PQnfields(r.get()); ++f) {
          values.emplace_back(PQgetvalue(r.get(), 0, f));
        }
        if (!outcome) outcome = std::move(values);
      } else if (!outcome || *outcome) {
        outcome = std::unexpected(pg::StatementFailure(conn, r.get()));
      }
    }
    co_await WaitSocket(fd_, false, none);
    if (PQconsumeInput(conn) != 1) co_return std::unexpected(pg::StatementFailure(conn, nullptr));
  }
}

bool Link::Broken() const {
  if (conn_ == nullptr || PQstatus(conn_.get()) != CONNECTION_OK) return true;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (p.fd < 0) return true;
  return poll(&p, 1, 0) != 0;
}

void Link::Close() {
  Release();
  conn_.reset();
}

Task<Status> Link::Run(std::unique_ptr<Statement> st) {
  co_return co_await loop::Later<Status>{[&](std::function<void(Status)> done) {
    st->done = std::move(done);
    loop::Loop* here = loop::Current();
    if (watch_ && (watch_->loop != here || watch_->let_go)) Release();
    if (!watch_) {
      watch_ = std::make_shared<Watch>(*here, fd_);
      here->Keep(watch_);
    }
    const bool head = queue_.empty();
    if (head) NoteProgress();
    if (!Enqueue(std::move(st))) {
      FailAll();
    } else {
      Cork();
    }
    if (head) ArmDeadline();
    Arm();
    Settle();
  }};
}

// A read joins the open group of reads (or starts one); anything else goes after the group's
// Sync, in a segment of its own.
//
// A group's statements are handed to libpq only when the group closes, all at once and followed
// by the Sync: libpq writes out what it holds on other occasions too (on reading, or once it
// holds 8 KiB), and a pooler in transaction mode must never be handed part of a transaction while
// the rest waits (it may give the server session to another client once the transaction before
// ends). For the same reason a group stays well below 8 KiB by our count of its messages; a read
// that does not fit starts the next group, or travels alone.
bool Link::Enqueue(std::unique_ptr<Statement> st) {
  bool ok = true;
  st->syncs = true;
  if (st->read_only) {
    const bool parse = st->name.empty() || !prepared_.contains(st->name);
    const size_t bytes =
        kMessageBytes + 2 * st->name.size() + (parse ? st->sql.size() : 0) +
        st->params.Bytes() + 4 * static_cast<size_t>(st->params.Count());
    if (open_group_ && group_bytes_ + bytes > kGroupBytes) ok = CloseGroup();
    if (bytes <= kGroupBytes) {
      if (!open_group_) {
        open_group_ = true;
        group_bytes_ = 0;
        group_size_ = 0;
      }
      st->syncs = false;
      group_bytes_ += bytes;
      ++group_size_;
      queue_.push_back(std::move(st));
      return ok;  // sent when the group closes
    }
  } else {
    ok = CloseGroup();
  }
  Statement& sent = *st;
  queue_.push_back(std::move(st));
  return ok && Send(sent);
}

// Sends the open group of reads, the last statements in the queue, and its Sync, which has an
// entry of its own in the queue. When libpq still holds bytes the socket did not take, the group
// could leave in parts: its reads then go one by one, each with a Sync of its own.
bool Link::CloseGroup() {
  if (!open_group_) return true;
  open_group_ = false;
  const bool alone = PQflush(conn_.get()) != 0;
  bool ok = true;
  for (size_t i = queue_.size() - group_size_; i < queue_.size() && ok; ++i) {
    queue_[i]->syncs = alone;
    ok = Send(*queue_[i]);
  }
  if (alone || !ok) return ok;
  auto sync = std::make_unique<Statement>();
  sync->syncs = true;
  sync->sent = true;
  sync->step = Statement::Step::kSync;
  queue_.push_back(std::move(sync));
  ++syncs_in_flight_;
  return PQpipelineSync(conn_.get()) == 1;
}

bool Link::Send(Statement& st) {
  PGconn* conn = conn_.get();
  const bool named = !st.name.empty();
  bool ok = true;
  if ((named && !prepared_.contains(st.name)) || (!named && st.param_error)) {
    ok = PQsendPrepare(conn, st.name.c_str(), st.sql.c_str(), 0, nullptr) == 1;
    st.prepare_sent = true;
    if (named) prepared_.insert(st.name);
  }
  if (ok && !st.param_error) {
    ok = named ? PQsendQueryPrepared(conn, st.name.c_str(), st.params.Count(), st.params.Values(),
                                     nullptr, nullptr, 0) == 1
               : PQsendQueryParams(conn, st.sql.c_str(), st.params.Count(), nullptr,
                                   st.params.Values(), nullptr, nullptr, 0) == 1;
    st.execute_sent = true;
  }
  if (st.syncs) {
    ok = ok && PQpipelineSync(conn) == 1;
    ++syncs_in_flight_;
  }
  st.sent = true;
  st.step = st.prepare_sent ? Statement::Step::kPrepare
                            : (st.execute_sent ? Statement::Step::kExecute : Statement::Step::kSync);
  return ok;
}

// The reads sent during one turn of the loop (by the requests whose bytes arrived together)
// make one group that leaves at its end with one Sync: the server reads them together, and
// commits, answers and flushes once for all of them. (A write leaves at once: libpq writes out
// each Sync as it is added.) While the server is still at work on what went before, a group of reads waits
// for those answers and grows meanwhile (as Nagle's rule does for small writes): the busier the
// session, the larger its groups, and a request that finds it idle waits for nothing.
void Link::Cork() {
  if (corked) return;
  corked = true;
  loop::Post(*watch_->loop, [this, w = watch_] {
    if (!w->active) return;
    if (open_group_ && syncs_in_flight_ > 0 && !ListsInFlight()) {
      holding_ = true;  // sent once the answers in flight are in (OnReadable)
      return;
    }
    SendCorked();
    Arm();
    Settle();
  });
}

// Lists cost the server far more than the round trip that a group saves: behind one, a group
// leaves at once, so that the server goes on working while the answers come back.
bool Link::ListsInFlight() const {
  for (const auto& st : queue_) {
    if (st->sent && st->is_list()) return true;
  }
  return false;
}

void Link::SendCorked() {
  corked = false;
  holding_ = false;
  if (CloseGroup()) {
    Flush();
  } else {
    FailAll();
  }
}

void Link::Flush() {
  if (broken_) return;
  const int flushed = PQflush(conn_.get());
  if (flushed < 0) return FailAll();
  flush_pending_ = flushed == 1;
}

void Link::Arm() {
  if (!watch_ || broken_ || queue_.empty()) return;
  if (!watch_->reading) {
    watch_->reading = true;
    watch_->socket->async_wait(Descriptor::wait_read,
                              [this, w = watch_](const boost::system::error_code&) {
                                w->reading = false;
                                if (w->active) OnReadable();
                              });
  }
  if (flush_pending_ && !watch_->writing) {
    watch_->writing = true;
    watch_->socket->async_wait(Descriptor::wait_write,
                              [this, w = watch_](const boost::system::error_code&) {
                                w->writing = false;
                                if (w->active) OnWritable();
                              });
  }
}

void Link::OnWritable() {
  Flush();
  Arm();
  Settle();
}

// The loop's socket waits are edge-triggered, and libpq may leave part of what arrived in the
// socket: read until the socket has nothing more before waiting again.
void Link::OnReadable() {
  for (int round = 0; round < 64 && !broken_ && !queue_.empty(); ++round) {
    const bool read = PQconsumeInput(conn_.get()) == 1;
    if (read) NoteProgress();  // bytes of a long result are a sign of life too
    Process();
    if (!read || PQstatus(conn_.get()) == CONNECTION_BAD) FailAll();
    // With nothing in flight, nothing more is due: what the server may still send shows on the
    // next check of the idle session.
    if (broken_ || queue_.empty() || !SocketReadable()) break;
  }
  if (holding_ && syncs_in_flight_ == 0 && !broken_) SendCorked();
  if (flush_pending_) Flush();
  if (!broken_ && !queue_.empty() && SocketReadable()) {
    // Still more after many rounds: continue after the loop's other work.
    loop::Post(*loop::Current(), [this, w = watch_] {
      if (w->active) OnReadable();
    });
  }
  Arm();
  Settle();
}

bool Link::SocketReadable() const {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  return poll(&p, 1, 0) > 0;
}

void Link::Process() {
  PGconn* conn = conn_.get();
  while (!queue_.empty() && !broken_) {
    Statement& head = *queue_.front();
    if (!head.sent) break;  // a read of the group still open
    AskRowByRow(head);
    if (PQisBusy(conn)) break;
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) {
      // The results of the head's prepare or execute are through.
      if (head.step == Statement::Step::kSync) break;
      if (head.step == Statement::Step::kPrepare && head.execute_sent) {
        head.step = Statement::Step::kExecute;
      } else if (head.syncs) {
        head.step = Statement::Step::kSync;
      } else {
        Conclude(PopHead());  // a read of a group ends before the group's Sync
      }
      continue;
    }
    Take(pg::ResultPtr(r));
  }
}

// libpq takes single-row mode for the query whose results come next, and only before it has
// parsed any of them: the head's execution once its preparation's results are through (or at
// once when it was sent alone), and always before the PQisBusy that would parse its rows.
void Link::AskRowByRow(Statement& head) {
  if (head.row_by_row_asked || head.step != Statement::Step::kExecute || !head.row_by_row()) return;
  head.row_by_row_asked = true;
  PQsetSingleRowMode(conn_.get());
}

void Link::Take(pg::ResultPtr r) {
  NoteProgress();
  Statement& st = *queue_.front();
  const ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_PIPELINE_SYNC) return Finish();
  if (st.step == Statement::Step::kPrepare) {
    if (status == PGRES_FATAL_ERROR && !st.prepare_failure) {
      st.prepare_failure = pg::StatementFailure(conn_.get(), r.get());
      st.prepare_state = StateOf(r.get());
    }
    return;
  }
  if (st.step != Statement::Step::kExecute) return;
  switch (status) {
    case PGRES_TUPLES_OK:
    case PGRES_SINGLE_TUPLE: return ReadRows(st, r.get());
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY: return;
    case PGRES_PIPELINE_ABORTED: st.aborted = true; return;
    default:
      if (!st.failure) {
        st.failure = pg::StatementFailure(conn_.get(), r.get());
        st.failure_state = StateOf(r.get());
      }
  }
}

void Link::ReadRows(Statement& st, const PGresult* res) {
  if (!st.rows || st.failure) return;
  const int rows = PQntuples(res);
  const int fields = PQnfields(res);
  std::vector<pg::ColumnValue>& columns = row_;
  columns.resize(static_cast<size_t>(fields));
  for (int f = 0; f < fields; ++f) {
    columns[f].type = PQftype(res, f);
    columns[f].name = PQfname(res, f);
  }
  for (int i = 0; i < rows && !(st.first_only && st.rows_seen); ++i) {
    for (int f = 0; f < fields; ++f) {
      pg::ColumnValue& col = columns[f];
      const int length = PQgetlength(res, i, f);
      col.null = length == 0 && PQgetisnull(res, i, f) != 0;  // only an empty value may be NULL
      col.text = std::string_view(PQgetvalue(res, i, f), static_cast<size_t>(length));
      st.row_bytes += col.text.size();
    }
    st.rows_seen = true;
    if (auto read = st.rows(columns); !read) {
      st.failure = std::move(read.error());
      return;
    }
  }
}

// The Sync that closes the head's segment has arrived.
void Link::Finish() {
  // Results come in order: the reads that have ended belong to groups whose Sync is through.
  ended_ += std::exchange(ended_in_group_, 0);
  if (syncs_in_flight_ > 0) --syncs_in_flight_;
  Conclude(PopHead());
}

std::unique_ptr<Statement> Link::PopHead() {
  std::unique_ptr<Statement> st = std::move(queue_.front());
  queue_.pop_front();
  ArmDeadline();
  return st;
}

// The head has ended, unless it is to be sent once more because it certainly did not run.
void Link::Conclude(std::unique_ptr<Statement> st) {
  // A cancel request may reach the statement while it is being prepared, too: the name is then
  // not prepared.
  const bool parse_canceled = st->prepare_state == pg::sqlstate::kQueryCanceled;
  const bool canceled = parse_canceled || st->failure_state == pg::sqlstate::kQueryCanceled;
  if (parse_canceled) prepared_.erase(st->name);
  if (cancelled_ == st.get()) {
    cancelled_ = nullptr;
    if (canceled) {
      st->prepare_failure.reset();
      st->failure = Error{
          fmt::format("database: the statement ran longer than {} ms", statement_timeout_.count()),
          ErrorKind::kStatementFailed};
    }
  } else if (canceled && st->resends < 2 && !st->rows_seen && st->done) {
    // The cancel request meant for the statement before it reached this one; its implicit
    // transaction was rolled back.
    return Resend(std::move(st), Again::kAsBefore);
  }
  const PGTransactionStatusType tx = PQtransactionStatus(conn_.get());
  if (st->holder != nullptr && st->syncs) {
    pool_.NoteTransaction(this, st->holder, tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR);
  }
  if (st->prepare_failure) {
    if (st->prepare_state == pg::sqlstate::kDuplicatePrepared && st->resends == 0) {
      // The name is there already, with the same text (a pooler gave this segment a server
      // session that prepared it for another client); the execution was skipped.
      prepared_.insert(st->name);
      return Resend(std::move(st), Again::kUnnamed);
    }
    prepared_.erase(st->name);
    Status failed = std::unexpected(*st->prepare_failure);
    return Complete(std::move(st), std::move(failed));
  }
  if (st->param_error) {
    Status failed = std::unexpected(*st->param_error);
    return Complete(std::move(st), std::move(failed));
  }
  if (st->failure && !st->name.empty() && !st->rows_seen && st->resends == 0 &&
      PreparedAgainst(st->failure_state)) {
    if (st->failure_state == pg::sqlstate::kUnknownPrepared) {
      // The server session lacks the name (a pooler gave this segment another one): prepared
      // again next time; now it goes unnamed, which needs no earlier segment.
      prepared_.erase(st->name);
      return Resend(std::move(st), Again::kUnnamed);
    }
    return Resend(std::move(st), Again::kPreparedAfresh);
  }
  if (st->aborted && !st->failure && st->done) {
    // Skipped because an earlier read of its group failed: it never ran, nor did its Parse.
    if (st->prepare_sent && !st->name.empty()) prepared_.erase(st->name);
    if (st->skips < kMaxSkips) return Resend(std::move(st), Again::kSkipped);
    st->failure = Error{"database: the read was skipped too often, after other reads failed",
                        ErrorKind::kStatementFailed};
  }
  if (!st->failure && st->is_list()) NoteListBytes(st->sql, st->row_bytes);
  Status outcome = st->failure ? Status(std::unexpected(*st->failure)) : Ok();
  Complete(std::move(st), std::move(outcome));
}

// Sends `st` again, behind what is in flight: as before, as the unnamed statement, or prepared
// afresh after the server's copy is dropped.
void Link::Resend(std::unique_ptr<Statement> st, Again how) {
  const std::string name = st->name;
  auto fresh = std::make_unique<Statement>();
  fresh->sql = std::move(st->sql);
  fresh->name = how == Again::kUnnamed ? std::string() : name;
  fresh->params = std::move(st->params);
  fresh->param_error = std::move(st->param_error);
  fresh->first_only = st->first_only;
  fresh->rows = std::move(st->rows);
  fresh->gather = st->gather;
  fresh->holder = st->holder;
  fresh->read_only = st->read_only;
  fresh->resends = st->resends + (how == Again::kSkipped ? 0 : 1);
  fresh->skips = st->skips + (how == Again::kSkipped ? 1 : 0);
  fresh->done = std::move(st->done);
  st = std::move(fresh);
  if (how == Again::kPreparedAfresh) {
    prepared_.erase(name);
    auto drop = std::make_unique<Statement>();
    drop->sql = "DEALLOCATE " + name;
    if (!Enqueue(std::move(drop))) return FailAll();
  }
  if (!Enqueue(std::move(st)) || !CloseGroup()) return FailAll();
  Flush();
}

// The pool counts a read of a group as ended only once the group's Sync is through: until then
// the session is not idle.
void Link::Complete(std::unique_ptr<Statement> st, Status status) {
  if (!st->done) return;  // the session's own
  ++(st->syncs ? ended_ : ended_in_group_);
  st->done(std::move(status));
}

// The session is lost: every statement in flight ends with the server's last word, or the
// bad-connection text; none is sent again.
void Link::FailAll() {
  if (broken_) return;
  broken_ = true;
  open_group_ = false;
  holding_ = false;
  syncs_in_flight_ = 0;
  Error why = pg::StatementFailure(conn_.get(), nullptr);
  why.kind = ErrorKind::kConnectionLost;
  while (!queue_.empty()) {
    std::unique_ptr<Statement> st = std::move(queue_.front());
    queue_.pop_front();
    Error failure = st->prepare_failure ? *st->prepare_failure : (st->failure ? *st->failure : why);
    Complete(std::move(st), std::unexpected(std::move(failure)));
  }
  ended_ += std::exchange(ended_in_group_, 0);
}

// Tells the pool what ended; the last thing done with the link on this pass, since the pool may
// hand it to another loop (or close it) at once.
void Link::Settle() {
  const size_t ended = std::exchange(ended_, 0);
  if (ended == 0 && !broken_) return;
  if (queue_.empty()) Idle();
  if (broken_) Release();
  pool_.Settled(this, ended, broken_);
}

// Nothing in flight: no wait is pending, and the registration stays for the next statement.
void Link::Idle() {
  if (watch_ && statement_timeout_.count() > 0 && watch_->deadline) watch_->deadline->cancel();
  flush_pending_ = false;
}

// Only while no other thread uses the link: with nothing in flight, or from its loop.
void Link::Release() {
  if (!watch_) return;
  watch_->LetGo();
  watch_.reset();
  flush_pending_ = false;
  corked = false;
  holding_ = false;
}

void Link::NoteProgress() { progress_.store(Now(), std::memory_order_relaxed); }

// Waits for the deadline of the statement now at the head: statements run in order, so its time
// counts from when the one before it ended.
void Link::ArmDeadline() {
  if (statement_timeout_.count() == 0 || !watch_ || queue_.empty()) return;
  Statement* head = queue_.front().get();
  if (!head->done) return;  // the session's own
  if (head->deadline == std::chrono::steady_clock::time_point()) {
    head->deadline = std::chrono::steady_clock::now() + statement_timeout_;
  }
  watch_->deadline->expires_at(head->deadline);
  watch_->deadline->async_wait([this, w = watch_, head](const boost::system::error_code& ec) {
    if (ec || !w->active || queue_.empty() || queue_.front().get() != head) return;
    cancelled_ = head;
    Cancel();
  });
}

// Asks the server to cancel what this session runs. The request opens a connection of its own
// and waits for it, so it is made on a thread of its own.
void Link::Cancel() {
  PGcancel* cancel = PQgetCancel(conn_.get());
  if (cancel == nullptr) return;
  std::thread([cancel] {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
  }).detach();
}

}  // namespace api::database
