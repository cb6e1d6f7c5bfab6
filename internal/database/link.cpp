#include "internal/database/link.h"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/common/assert.h"
#include "internal/common/quote.h"
#include "internal/console/console.h"
#include "internal/loop/later.h"
#include "internal/pg/errors.h"
#include "internal/pg/session.h"

namespace api::database {

namespace {

std::string_view StateOf(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr ? std::string_view(state) : std::string_view();
}

// Failures that come from what a named statement was prepared against (a table or type changed
// since): raised while the statement was being planned again, before it ran.
bool PreparedAgainst(std::string_view state) {
  return state == pg::sqlstate::kFeatureNotSupported || state.starts_with("42");
}

bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, 0) != 0;
}

}  // namespace

// ---- CancelThread ----

struct CancelThread::State {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<PGcancel*> queue;  // guarded by mu, as the flags are
  bool stopping = false;
  bool ended = false;  // the thread is through with the requests
};

// The thread shares the state: should it be left to end on its own, it outlives this object.
CancelThread::CancelThread() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] {
    std::unique_lock lock(state->mu);
    while (true) {
      state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) break;
      PGcancel* cancel = state->queue.front();
      state->queue.pop_front();
      lock.unlock();
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
      lock.lock();
    }
    state->ended = true;
    state->changed.notify_all();
  });
}

CancelThread::~CancelThread() { Stop(); }

void CancelThread::Send(PGcancel* cancel) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopping) {
      state_->queue.push_back(cancel);
      state_->changed.notify_all();
      return;
    }
  }
  PQfreeCancel(cancel);
}

void CancelThread::Stop() {
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    for (PGcancel* cancel : state_->queue) PQfreeCancel(cancel);
    state_->queue.clear();
    state_->changed.notify_all();
    ended = state_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

// ---- Link ----

Link::Link(loop::Loop& loop, const LinkSettings& settings, std::atomic<int64_t>* busy,
           std::shared_ptr<CancelThread> cancels)
    : loop_(loop), settings_(settings), busy_(busy), cancels_(std::move(cancels)) {}

Link::~Link() {
  if (dead_) return;
  AssertOnLoop();
  Die();
}

void Link::AssertOnLoop() const { API_ASSERT(loop::Current() == &loop_); }

// One wait for `fd` to be readable (or writable), bounded by `deadline` (none when zero). False
// when the deadline passed first. The socket is registered for this wait alone: while a session
// opens, libpq may replace it.
Task<bool> Link::WaitSocket(int fd, bool write, Clock::time_point deadline) {
  struct State {
    State(loop::Loop& loop, int fd) : socket(loop, fd, loop::FdWatch::Fd::kBorrowed), timer(loop) {}
    loop::FdWatch socket;
    loop::Timer timer;
    bool timed_out = false;
  };
  auto state = std::make_shared<State>(loop_, fd);
  co_await loop::Later<bool>{[&](std::function<void(bool)> done) {
    const auto ready = [state, done](bool) {
      state->timer.Cancel();
      done(true);
    };
    if (write) {
      state->socket.WaitWritable(ready);
    } else {
      state->socket.WaitReadable(ready);
    }
    if (deadline != Clock::time_point()) {
      state->timer.ExpireAt(deadline);
      state->timer.Wait([state](bool expired) {
        if (!expired) return;
        state->timed_out = true;
        state->socket.Cancel();
      });
    }
  }};
  state->socket.Close();
  co_return !state->timed_out;
}

// libpq's notices (a server's warning, or its last word on a session it ends while nothing
// runs) reach standard error as one tagged line each, their text escaped.
namespace {

void ConsoleNotice(void*, const char* message) {
  std::string_view text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  PrintWarning("database notice: " + Quote(text));
}

}  // namespace

Task<Status> Link::Open(std::chrono::milliseconds timeout) {
  AssertOnLoop();
  API_ASSERT(conn_ == nullptr && !dead_);
  Status opened = co_await [&]() -> Task<Status> {
    if (auto s = pg::CheckConnInfo(settings_.conninfo); !s) co_return s;
    const pg::ConnectParams params = pg::ConnectParamsFor(settings_.conninfo);
    conn_.reset(PQconnectStartParams(params.keywords.data(), params.values.data(),
                                     /*expand_dbname=*/1));
    if (conn_ == nullptr) co_return Fail(ErrorKind::kUnreachable, pg::ServerFailure("out of memory"));
    PGconn* conn = conn_.get();
    PQsetNoticeProcessor(conn, ConsoleNotice, nullptr);
    const auto deadline =
        timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point();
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
    if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1) {
      co_return Fail(ErrorKind::kUnreachable, pg::StatementFailure(conn, nullptr).text);
    }
    // A session that cannot run its first statement in time was not opened.
    Status checked = co_await CheckSession(deadline);
    if (!checked) co_return Fail(ErrorKind::kUnreachable, std::move(checked.error().text));
    const int fd = ::dup(PQsocket(conn));
    if (fd < 0) co_return Fail(ErrorKind::kUnreachable, pg::ServerFailure("no descriptor left"));
    socket_.emplace(loop_, fd, loop::FdWatch::Fd::kOwned);
    deadline_.emplace(loop_);
    co_return Ok();
  }();
  if (!opened) {
    Die();
    co_return opened;
  }
  WatchRead();  // an idle session that hears anything is done
  co_return Ok();
}

// The first statement of a session proves it and reads the settings the service relies on; a
// server (or a role or database setting) that rounds floats or writes dates otherwise is
// corrected for this session.
Task<Status> Link::CheckSession(Clock::time_point deadline) {
  auto settings = co_await Direct(pg::kSettingsQuery, deadline);
  if (!settings) co_return std::unexpected(settings.error());
  if (settings->size() == 2 &&
      pg::SettingsAsNeeded((*settings)[0], (*settings)[1], PQserverVersion(conn_.get()))) {
    co_return Ok();
  }
  for (const char* fix : pg::kSettingsFixes) {
    if (auto set = co_await Direct(fix, deadline); !set) co_return std::unexpected(set.error());
  }
  co_return Ok();
}

// Runs `sql` alone on the new session and gives the first row's values; the whole exchange ends
// by `deadline` (none when zero).
Task<Result<std::vector<std::string>>> Link::Direct(const char* sql, Clock::time_point deadline) {
  PGconn* conn = conn_.get();
  const auto timed_out = [&] {
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    return Fail(ErrorKind::kUnreachable,
                pg::ConnectFailure("connection to server failed: timeout expired",
                                   host != nullptr ? host : "", port != nullptr ? port : ""));
  };
  if (PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
      PQpipelineSync(conn) != 1) {
    co_return std::unexpected(pg::StatementFailure(conn, nullptr));
  }
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) co_return std::unexpected(pg::StatementFailure(conn, nullptr));
    if (!co_await WaitSocket(PQsocket(conn), true, deadline)) co_return timed_out();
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
    if (!co_await WaitSocket(PQsocket(conn), false, deadline)) co_return timed_out();
    if (PQconsumeInput(conn) != 1) co_return std::unexpected(pg::StatementFailure(conn, nullptr));
  }
}

Task<Outcome> Link::Run(Statement& st) {
  AssertOnLoop();
  // Lost between being chosen and being used (while its opener resumed): nothing left.
  if (dead_) co_return NeverLeft();
  co_return co_await loop::Later<Outcome>{[this, &st](std::function<void(Outcome)> done) {
    st.done = std::move(done);
    Enqueue(st);
  }};
}

std::string_view Link::HeadSql() const {
  for (const Segment& seg : segments_) {
    if (!seg.statements.empty()) return seg.statements.front()->sql;
  }
  return {};
}

bool Link::FoundBroken() {
  AssertOnLoop();
  API_ASSERT(depth_ == 0 && group_ == nullptr);
  if (dead_) return true;
  if (!commands_.empty()) return false;  // its own statement is due: it is being heard from
  if (PQstatus(conn_.get()) == CONNECTION_OK && !Readable(socket_->fd())) return false;
  Die();
  return true;
}

size_t MessageBytes(const Statement& st, bool parse) {
  return 48 + 2 * st.name.size() + (parse ? st.sql.size() : 0) + st.params.Bytes() +
         8 * static_cast<size_t>(st.params.Count());
}

GroupStep GroupFor(size_t reads, size_t group_bytes, size_t bytes, size_t max_reads) {
  if (bytes > kGroupBytes) return GroupStep::kAlone;
  if (reads == 0) return GroupStep::kJoin;
  return reads < max_reads && group_bytes + bytes <= kGroupBytes ? GroupStep::kJoin
                                                                 : GroupStep::kNewGroup;
}

// A read joins the group of this turn (or starts one, which leaves at the end of the turn);
// anything else goes at once, after the group, in a segment of its own.
void Link::Enqueue(Statement& st) {
  st.sent = {};
  const size_t bytes = MessageBytes(st, st.name.empty() || !prepared_.contains(st.name));
  const size_t reads = group_ != nullptr ? group_->statements.size() : 0;
  const GroupStep step = st.groups() ? GroupFor(reads, group_bytes_, bytes, group_size())
                                     : GroupStep::kAlone;
  // The open group leaves first when this statement does not join it; sending it may find the
  // session lost, and then this one never leaves.
  if (step != GroupStep::kJoin) CloseGroup();
  if (depth_++ == 0) {
    progress_ = Clock::now();
    busy_->fetch_add(1, std::memory_order_relaxed);
  }
  if (dead_) return EndStatement(&st, NeverLeft());
  if (step != GroupStep::kAlone) {
    if (group_ == nullptr) {
      group_ = &segments_.emplace_back();
      group_bytes_ = 0;
      // While answers are due (and no list streams), the group waits for them and grows
      // meanwhile; else it leaves at the end of this turn.
      group_held_ = AnswersDue() && !ListInFlight();
      if (!group_held_) {
        loop::Post(loop_, [self = weak_from_this(), group = group_] {
          if (auto link = self.lock(); link != nullptr && link->group_ == group) link->CloseGroup();
        });
      }
    }
    group_->statements.push_back(&st);
    group_bytes_ += bytes;
    return;
  }
  segments_.push_back(Segment{.statements = {&st}, .sent = true, .sync_failure = {}});
  if (!Send(&st, /*with_sync=*/true)) return Die();
  Flush();
  WatchRead();
  ArmDeadline();
}

// Hands the group of this turn to libpq, whole and followed by its Sync. When libpq still holds
// bytes the socket did not take, the group could leave in parts: its reads then go one by one,
// each in a segment of its own.
void Link::CloseGroup() {
  if (group_ == nullptr || dead_) return;
  API_ASSERT(&segments_.back() == group_);
  Segment& group = *group_;
  group_ = nullptr;
  group_held_ = false;
  group.sent = true;
  bool ok = true;
  if (PQflush(conn_.get()) != 0) {
    std::vector<Statement*> reads = std::move(group.statements);
    segments_.pop_back();
    for (Statement* st : reads) {
      segments_.push_back(Segment{.statements = {st}, .sent = true, .sync_failure = {}});
      ok = ok && Send(st, /*with_sync=*/true);
    }
  } else {
    for (Statement* st : group.statements) ok = ok && Send(st, /*with_sync=*/false);
    ok = ok && PQpipelineSync(conn_.get()) == 1;
    commands_.push_back(Command{Command::kSync, nullptr});
  }
  if (!ok) return Die();
  Flush();
  WatchRead();
  ArmDeadline();
}

bool Link::AnswersDue() const {
  return std::ranges::any_of(commands_, [](const Command& c) { return c.kind == Command::kSync; });
}

// A list keeps the server busy far longer than a round trip: a group does not wait behind one.
bool Link::ListInFlight() const {
  return std::ranges::any_of(commands_, [](const Command& c) {
    return c.kind == Command::kExecute && c.st != nullptr && c.st->is_list();
  });
}

bool Link::Send(Statement* st, bool with_sync) {
  PGconn* conn = conn_.get();
  const bool named = !st->name.empty();
  st->sent.handed = true;
  if ((named && !prepared_.contains(st->name)) || (!named && st->param_error)) {
    if (PQsendPrepare(conn, st->name.c_str(), st->sql.c_str(), 0, nullptr) != 1) return false;
    commands_.push_back(Command{Command::kPrepare, st});
    st->sent.prepare_sent = true;
    if (named) prepared_.insert(st->name);
  }
  if (!st->param_error) {
    const bool sent =
        named ? PQsendQueryPrepared(conn, st->name.c_str(), st->params.Count(),
                                    st->params.Values(), nullptr, nullptr, 0) == 1
              : PQsendQueryParams(conn, st->sql.c_str(), st->params.Count(), nullptr,
                                  st->params.Values(), nullptr, nullptr, 0) == 1;
    if (!sent) return false;
    commands_.push_back(Command{Command::kExecute, st, st->is_list()});
  }
  if (!with_sync) return true;
  if (PQpipelineSync(conn) != 1) return false;
  commands_.push_back(Command{Command::kSync, nullptr});
  return true;
}

// The session's own statement (dropping a prepared name), in a segment of its own; its outcome
// is of no interest.
bool Link::SendOwn(const std::string& sql) {
  PGconn* conn = conn_.get();
  if (PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
      PQpipelineSync(conn) != 1) {
    return false;
  }
  segments_.push_back(Segment{.statements = {}, .sent = true, .sync_failure = {}});
  commands_.push_back(Command{Command::kExecute, nullptr});
  commands_.push_back(Command{Command::kSync, nullptr});
  return true;
}

void Link::Flush() {
  if (dead_) return;
  const int flushed = PQflush(conn_.get());
  if (flushed < 0) return Die();
  flush_pending_ = flushed == 1;
  if (flush_pending_) WatchWrite();
}

void Link::WatchRead() {
  if (reading_ || dead_) return;
  reading_ = true;
  socket_->WaitReadable([self = shared_from_this()](bool ready) {
    self->reading_ = false;
    if (ready && !self->dead_) self->OnReadable();
  });
}

void Link::WatchWrite() {
  if (writing_ || dead_) return;
  writing_ = true;
  socket_->WaitWritable([self = shared_from_this()](bool ready) {
    self->writing_ = false;
    if (ready && !self->dead_) self->Flush();
  });
}

// The loop's socket waits are edge-triggered, and libpq may leave part of what arrived in the
// socket: read until the socket has nothing more before waiting again.
void Link::OnReadable() {
  AssertOnLoop();
  if (commands_.empty()) {
    // Nothing is due. A wake-up for bytes read already is no news; anything else (a message,
    // end-of-file) means the server ended the session.
    if (Readable(socket_->fd())) return Die();
    return WatchRead();
  }
  bool more = false;  // the socket still holds bytes after the last round
  for (int round = 0; round < 64; ++round) {
    const bool read = PQconsumeInput(conn_.get()) == 1;
    if (read) progress_ = Clock::now();  // bytes of a long result are a sign of life too
    Process();
    if (dead_) return;
    if (!read || PQstatus(conn_.get()) == CONNECTION_BAD) return Die();
    more = !commands_.empty() && Readable(socket_->fd());
    if (!more) break;
  }
  if (flush_pending_) Flush();
  if (more && !dead_) {
    // Still more after many rounds: go on after the loop's other work.
    loop::Post(loop_, [self = shared_from_this()] {
      if (!self->dead_ && !self->reading_) self->OnReadable();
    });
    return;
  }
  WatchRead();
}

// Takes every result libpq has parsed, in order: each command's results end with a null one,
// except a Sync's, which ends with its own kind of result (an error the server raised at the
// Sync, a commit that failed, comes before it).
void Link::Process() {
  PGconn* conn = conn_.get();
  int nulls = 0;
  while (!commands_.empty() && !dead_) {
    Command& c = commands_.front();
    if (c.row_by_row) {
      // libpq takes it for the query whose results come next, before any of them is parsed.
      c.row_by_row = false;
      PQsetSingleRowMode(conn);
    }
    if (PQisBusy(conn)) break;
    pg::ResultPtr r(PQgetResult(conn));
    if (c.kind == Command::kSync) {
      if (r == nullptr) {
        if (++nulls > 1) break;  // nothing more parsed yet
        continue;
      }
      nulls = 0;
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_SYNC) {
        commands_.pop_front();
        EndSegment();
        if (group_ != nullptr && group_held_ && !AnswersDue()) CloseGroup();
      } else if (status == PGRES_FATAL_ERROR && !segments_.front().sync_failure) {
        segments_.front().sync_failure = pg::StatementFailure(conn, r.get());
      }
      continue;
    }
    if (r == nullptr) {
      commands_.pop_front();
      ArmDeadline();
      continue;
    }
    Take(c, std::move(r));
  }
}

void Link::Take(Command& c, pg::ResultPtr r) {
  const ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_PIPELINE_SYNC) return Die();  // out of step with the server: give up
  if (c.st == nullptr) return;
  Statement::Progress& sent = c.st->sent;
  if (status == PGRES_PIPELINE_ABORTED) {
    sent.aborted = true;
    return;
  }
  if (c.kind == Command::kPrepare) {
    if (status == PGRES_FATAL_ERROR && !sent.prepare_failure) {
      sent.prepare_failure = pg::StatementFailure(conn_.get(), r.get());
      sent.prepare_state = StateOf(r.get());
    }
    return;
  }
  switch (status) {
    case PGRES_TUPLES_OK:
    case PGRES_SINGLE_TUPLE: return ReadRows(*c.st, r.get());
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY: return;
    default:
      if (!sent.failure) {
        sent.failure = pg::StatementFailure(conn_.get(), r.get());
        sent.failure_state = StateOf(r.get());
      }
  }
}

void Link::ReadRows(Statement& st, const PGresult* res) {
  if (!st.rows || st.sent.failure) return;
  const int rows = PQntuples(res);
  const int fields = PQnfields(res);
  std::vector<pg::ColumnValue>& columns = row_;
  columns.resize(static_cast<size_t>(fields));
  for (int f = 0; f < fields; ++f) {
    columns[f].type = PQftype(res, f);
    columns[f].name = PQfname(res, f);
  }
  for (int i = 0; i < rows && !(st.first_only && st.sent.rows_seen); ++i) {
    for (int f = 0; f < fields; ++f) {
      pg::ColumnValue& col = columns[f];
      const int length = PQgetlength(res, i, f);
      col.null = length == 0 && PQgetisnull(res, i, f) != 0;  // only an empty value may be NULL
      col.text = std::string_view(PQgetvalue(res, i, f), static_cast<size_t>(length));
    }
    st.sent.rows_seen = true;
    if (auto read = st.rows(columns); !read) {
      st.sent.failure = std::move(read.error());
      return;
    }
  }
}

// The Sync that closes the oldest segment has come back: each of its statements has its outcome.
void Link::EndSegment() {
  API_ASSERT(!segments_.empty() && segments_.front().sent);
  Segment segment = std::move(segments_.front());
  segments_.pop_front();
  for (Statement* st : segment.statements) EndStatement(st, OutcomeOf(*st, segment.sync_failure));
  ArmDeadline();
}

Outcome Link::OutcomeOf(Statement& st, const std::optional<Error>& sync_failure) {
  const Statement::Progress& sent = st.sent;
  Outcome out{.status = Ok(), .may_have_run = sent.handed, .rows_seen = sent.rows_seen};
  const bool named = !st.name.empty();
  const auto failed = [&](const Error& e, Cause cause) {
    out.status = std::unexpected(e);
    out.cause = e.kind == ErrorKind::kConnectionLost ? Cause::kLost : cause;
    return out;
  };
  if (sent.prepare_failure && named) prepared_.erase(st.name);  // the name was not prepared
  const bool canceled = sent.prepare_state == pg::sqlstate::kQueryCanceled ||
                        sent.failure_state == pg::sqlstate::kQueryCanceled;
  if (canceled && sent.cancelled) {
    return failed(RanTooLong(settings_.statement_timeout), Cause::kDone);
  }
  if (sent.prepare_failure) {
    if (canceled) return failed(*sent.prepare_failure, Cause::kStrayCancel);
    if (sent.prepare_state == pg::sqlstate::kDuplicatePrepared) {
      prepared_.insert(st.name);  // there already, with the same text
      return failed(*sent.prepare_failure, Cause::kNameTaken);
    }
    return failed(*sent.prepare_failure, Cause::kDone);
  }
  if (st.param_error) return failed(*st.param_error, Cause::kDone);
  if (sent.failure) {
    if (canceled) return failed(*sent.failure, Cause::kStrayCancel);
    if (named && !sent.rows_seen && sent.failure_state == pg::sqlstate::kUnknownPrepared) {
      prepared_.erase(st.name);
      return failed(*sent.failure, Cause::kNameMissing);
    }
    if (named && !sent.rows_seen && PreparedAgainst(sent.failure_state)) {
      prepared_.erase(st.name);
      if (!SendOwn("DEALLOCATE " + st.name)) {
        loop::Post(loop_, [self = shared_from_this()] { self->Die(); });
      }
      return failed(*sent.failure, Cause::kPreparedAgainst);
    }
    return failed(*sent.failure, Cause::kDone);
  }
  if (sent.aborted) {
    if (sent.prepare_sent && named) prepared_.erase(st.name);
    return failed(Error{"database: the statement was skipped after another one failed",
                        ErrorKind::kStatementFailed},
                  Cause::kSkipped);
  }
  if (sync_failure) return failed(*sync_failure, Cause::kDone);
  return out;
}

Outcome Link::NeverLeft() {
  return Outcome{.status = Fail(ErrorKind::kConnectionLost, std::string(pg::kBadConnection)),
                 .cause = Cause::kLost,
                 .may_have_run = false};
}

void Link::EndStatement(Statement* st, Outcome outcome) {
  API_ASSERT(depth_ > 0);
  if (--depth_ == 0) busy_->fetch_sub(1, std::memory_order_relaxed);
  if (timed_ == st) timed_ = nullptr;
  auto done = std::move(st->done);
  done(std::move(outcome));
  Changed();
}

void Link::Changed() {
  if (on_change_) on_change_();
}

// The session is lost: each statement in flight ends with what the server said of it, or as lost
// with the server's last word (or the bad-connection text).
void Link::Die() {
  if (dead_) return;
  dead_ = true;
  Error why = conn_ != nullptr ? pg::StatementFailure(conn_.get(), nullptr)
                               : Error{std::string(pg::kBadConnection)};
  why.kind = ErrorKind::kConnectionLost;
  if (socket_) socket_->Close();
  if (deadline_) deadline_->Cancel();
  conn_.reset();
  group_ = nullptr;
  group_held_ = false;
  commands_.clear();
  std::deque<Segment> segments = std::move(segments_);
  segments_.clear();
  for (Segment& segment : segments) {
    for (Statement* st : segment.statements) {
      const Statement::Progress& sent = st->sent;
      const std::optional<Error>& said = sent.prepare_failure ? sent.prepare_failure : sent.failure;
      EndStatement(st,
                   Outcome{.status = std::unexpected(said ? *said : why),
                           .cause = said && said->kind != ErrorKind::kConnectionLost ? Cause::kDone
                                                                                     : Cause::kLost,
                           .may_have_run = sent.handed,
                           .rows_seen = sent.rows_seen});
    }
  }
  API_ASSERT(depth_ == 0);
  Changed();  // an idle session that died ended no statement, and its pool must hear of it
}

void Link::Close() {
  AssertOnLoop();
  if (!dead_) closed_ = true;
  Die();
}

// Arms the deadline of the statement next to be answered: its whole wait ends at its due time,
// however long it waited for its turn behind the ones before it (one past it already is
// cancelled at once).
void Link::ArmDeadline() {
  if (settings_.statement_timeout.count() == 0 || dead_) return;
  Statement* head = nullptr;
  for (const Command& c : commands_) {
    if (c.st != nullptr) {
      head = c.st;
      break;
    }
  }
  if (head == timed_) return;
  timed_ = head;
  ++deadline_serial_;
  deadline_->Cancel();
  if (head == nullptr) return;
  deadline_->ExpireAt(head->due);
  deadline_->Wait([self = shared_from_this(), serial = deadline_serial_](bool expired) {
    if (!expired || self->dead_ || serial != self->deadline_serial_ || self->timed_ == nullptr) {
      return;
    }
    self->timed_->sent.cancelled = true;
    self->Cancel();
  });
}

// Asks the server to cancel what this session runs. The request blocks until the server has it,
// so the pool's cancel thread makes it.
void Link::Cancel() {
  PGcancel* cancel = PQgetCancel(conn_.get());
  if (cancel == nullptr) return;
  cancels_->Send(cancel);
}

}  // namespace api::database
