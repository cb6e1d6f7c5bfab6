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

Link::Link(loop::Loop& loop, const LinkSettings& settings, LinkCounters* counters,
           std::shared_ptr<CancelThread> cancels)
    : loop_(loop), settings_(settings), counters_(counters), cancels_(std::move(cancels)) {}

Link::~Link() {
  if (dead_) return;
  AssertOnLoop();
  Die();
}

void Link::AssertOnLoop() const { API_ASSERT(loop::Current() == &loop_); }

void Link::CheckRecord() const {
#if API_CHECKS_ON
  size_t counted = group_.size();
  for (const Segment& seg : wire_) {
    API_ASSERT(seg.answered <= seg.commands.size());
    for (const Statement* st : seg.statements) {
      API_ASSERT(st->in_flight && st->progress.handed);
      ++counted;
    }
    for (const Command& c : seg.commands) {
      API_ASSERT((c.kind == Command::kOwn) == (c.st == nullptr));
      API_ASSERT(c.st == nullptr || std::ranges::count(seg.statements, c.st) == 1);
    }
  }
  for (const Statement* st : group_) API_ASSERT(st->in_flight && !st->progress.handed);
  API_ASSERT(counted == depth_);
  API_ASSERT(timed_ == nullptr || timed_->in_flight);
#endif
}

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

Error TimedOut(PGconn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return Error{pg::ConnectFailure("connection to server failed: timeout expired",
                                  host != nullptr ? host : "", port != nullptr ? port : ""),
               ErrorKind::kUnreachable};
}

}  // namespace

Task<Status> Link::Open(std::chrono::milliseconds timeout) {
  AssertOnLoop();
  API_ASSERT(conn_ == nullptr && !dead_);
  deadline_.emplace(loop_);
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
        co_return std::unexpected(TimedOut(conn));
      }
      polled = PQconnectPoll(conn);
    }
    if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1) {
      co_return Fail(ErrorKind::kUnreachable, pg::StatementFailure(conn, nullptr).text);
    }
    // A session that cannot run its first statement in time was not opened.
    Status checked = co_await CheckSession(deadline);
    if (!checked) co_return Fail(ErrorKind::kUnreachable, std::move(checked.error().text));
    server_ = fmt::format("{}:{}", PQhost(conn) != nullptr ? PQhost(conn) : "",
                          PQport(conn) != nullptr ? PQport(conn) : "");
    const char* standby = PQparameterStatus(conn, "in_hot_standby");
    on_standby_ = standby != nullptr && std::string_view(standby) == "on";
    const int fd = ::dup(PQsocket(conn));
    if (fd < 0) co_return Fail(ErrorKind::kUnreachable, pg::ServerFailure("no descriptor left"));
    socket_.emplace(loop_, fd, loop::FdWatch::Fd::kOwned);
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

// Runs the session's own `sql` while it opens (nothing else is on it) and gives the first row's
// values; the whole exchange ends by `deadline` (none when zero). It travels and is answered as
// every statement is; only the waiting is done here, since the socket is not watched yet.
Task<Result<std::vector<std::string>>> Link::Direct(const char* sql, Clock::time_point deadline) {
  PGconn* conn = conn_.get();
  auto answer = std::make_shared<OwnAnswer>();
  if (!Send(Segment::Own(sql, answer))) {
    co_return std::unexpected(pg::StatementFailure(conn, nullptr));
  }
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) co_return std::unexpected(pg::StatementFailure(conn, nullptr));
    if (!co_await WaitSocket(PQsocket(conn), true, deadline)) {
      co_return std::unexpected(TimedOut(conn));
    }
  }
  while (true) {
    Process();
    if (answer->ended) break;
    if (dead_) co_return Fail(ErrorKind::kConnectionLost, std::string(pg::kBadConnection));
    if (!co_await WaitSocket(PQsocket(conn), false, deadline)) {
      co_return std::unexpected(TimedOut(conn));
    }
    if (PQconsumeInput(conn) != 1) co_return std::unexpected(pg::StatementFailure(conn, nullptr));
  }
  co_return answer->first_row.value_or(
      Fail(ErrorKind::kConnectionLost, std::string(pg::kBadConnection)));
}

Task<Outcome> Link::Run(Statement& st) {
  co_return co_await loop::Later<Outcome>{
      [this, &st](std::function<void(Outcome)> done) { Start(st, std::move(done)); }};
}

void Link::Start(Statement& st, std::function<void(Outcome)> done) {
  AssertOnLoop();
  // Lost between being chosen and being used (while its opener resumed): nothing left.
  if (dead_) return done(NeverLeft());
  API_ASSERT(HasRoom());
  st.done = std::move(done);
  Enqueue(st);
}

// The statement the server is running or will run next: in a group, the first whose results
// are not all in (the reads before it have run; they wait only for the group's Sync). A lead is
// passed over: it runs at once, and its results may wait in the server's buffer behind those of
// the statement it leads.
std::string_view Link::HeadSql() const {
  for (const Segment& seg : wire_) {
    for (size_t i = seg.answered; i < seg.commands.size(); ++i) {
      const Statement* st = seg.commands[i].st;
      if (st != nullptr && !st->lead) return st->sql;
    }
  }
  for (const Statement* st : group_) {
    if (!st->lead) return st->sql;
  }
  return {};
}

bool Link::FoundBroken() {
  AssertOnLoop();
  API_ASSERT(depth_ == 0 && group_.empty());
  if (dead_) return true;
  if (!wire_.empty()) return false;  // its own statement is due: it is being heard from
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
  API_ASSERT(!st.in_flight && depth_ < settings_.depth);
  st.in_flight = true;
  st.progress = {};
  const size_t bytes = MessageBytes(st, st.name.empty() || !prepared_.contains(st.name));
  const GroupStep step = st.groups() ? GroupFor(group_.size(), group_bytes_, bytes, settings_.depth)
                                     : GroupStep::kAlone;
  // The open group leaves first when this statement does not join it; sending it may find the
  // session lost, and then this one never leaves.
  if (step != GroupStep::kJoin) CloseGroup();
  if (depth_++ == 0) {
    last_heard_ = Clock::now();
    counters_->busy.fetch_add(1, std::memory_order_relaxed);
  }
  counters_->in_flight.fetch_add(1, std::memory_order_relaxed);
  uint64_t deepest = counters_->deepest.load(std::memory_order_relaxed);
  while (depth_ > deepest && !counters_->deepest.compare_exchange_weak(deepest, depth_)) {
  }
  if (dead_) return EndStatement(&st, NeverLeft());
  if (step != GroupStep::kAlone) {
    if (group_.empty()) OpenGroup();
    group_.push_back(&st);
    group_bytes_ += bytes;
    CheckRecord();
    return;
  }
  if (!Send(Segment::Of({&st}))) return Die();
  Sent();
}

// While answers are due (and no list streams), a new group waits for them and grows meanwhile;
// else it leaves at the end of this turn.
void Link::OpenGroup() {
  group_.reserve(std::min<size_t>(settings_.depth, 16));
  ++group_serial_;
  group_bytes_ = 0;
  group_held_ = !wire_.empty() && !ListOnWire();
  if (group_held_) return;
  loop::Post(loop_, [self = weak_from_this(), serial = group_serial_] {
    if (auto link = self.lock(); link != nullptr && link->group_serial_ == serial) {
      link->CloseGroup();
    }
  });
}

// Hands the group of this turn to libpq, whole and followed by its Sync. When libpq still holds
// bytes the socket did not take, the group could leave in parts: its reads then go one by one,
// each in a segment of its own.
void Link::CloseGroup() {
  if (group_.empty() || dead_) return;
  std::vector<Statement*> reads = std::exchange(group_, {});
  group_held_ = false;
  bool ok = true;
  if (PQflush(conn_.get()) != 0) {
    for (Statement* st : reads) {
      if (ok) {
        ok = Send(Segment::Of({st}));
      } else {
        group_.push_back(st);  // never handed: Die ends it as never sent
      }
    }
  } else {
    ok = Send(Segment::Of(std::move(reads)));
  }
  if (!ok) return Die();
  Sent();
}

// A list keeps the server busy far longer than a round trip: a group does not wait behind one.
bool Link::ListOnWire() const {
  return std::ranges::any_of(wire_, [](const Segment& seg) {
    return std::ranges::any_of(seg.statements, [](const Statement* st) { return st->is_list(); });
  });
}

bool Link::Send(Segment segment) {
  PGconn* conn = conn_.get();
  Segment& seg = wire_.emplace_back(std::move(segment));
  seg.commands.reserve(std::max<size_t>(1, 2 * seg.statements.size()));
  if (seg.statements.empty()) {
    if (PQsendQueryParams(conn, seg.own_sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) !=
        1) {
      return false;
    }
    seg.commands.push_back(Command{.kind = Command::kOwn});
  }
  for (Statement* st : seg.statements) {
    if (!SendStatement(*st, seg.commands)) return false;
  }
  return PQpipelineSync(conn) == 1;
}

bool Link::SendStatement(Statement& st, std::vector<Command>& commands) {
  PGconn* conn = conn_.get();
  const bool named = !st.name.empty();
  st.progress.handed = true;
  if ((named && !prepared_.contains(st.name)) || (!named && st.param_error)) {
    if (PQsendPrepare(conn, st.name.c_str(), st.sql.c_str(), 0, nullptr) != 1) return false;
    commands.push_back(Command{.kind = Command::kPrepare, .st = &st});
    st.progress.prepare_sent = true;
    if (named) prepared_.insert(st.name);
  }
  if (st.param_error) return true;
  const bool sent = named ? PQsendQueryPrepared(conn, st.name.c_str(), st.params.Count(),
                                                st.params.Values(), nullptr, nullptr, 0) == 1
                          : PQsendQueryParams(conn, st.sql.c_str(), st.params.Count(), nullptr,
                                              st.params.Values(), nullptr, nullptr, 0) == 1;
  if (!sent) return false;
  commands.push_back(Command{.kind = Command::kExecute, .st = &st, .row_by_row = st.is_list()});
  return true;
}

// After a segment was handed over: out it goes, and its answers are waited for.
void Link::Sent() {
  Flush();
  WatchRead();
  ArmDeadline();
  CheckRecord();
}

void Link::Flush() {
  if (dead_) return;
  const int flushed = PQflush(conn_.get());
  if (flushed < 0) return Die();
  flush_pending_ = flushed == 1;
  if (flush_pending_) WatchWrite();
}

void Link::WatchRead() {
  if (reading_ || dead_ || !socket_) return;
  reading_ = true;
  socket_->WaitReadable([self = shared_from_this()](bool ready) {
    self->reading_ = false;
    if (ready && !self->dead_) self->OnReadable();
  });
}

void Link::WatchWrite() {
  if (writing_ || dead_ || !socket_) return;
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
  if (wire_.empty()) {
    // Nothing is due. A wake-up for bytes read already is no news; anything else (a message,
    // end-of-file) means the server ended the session.
    if (Readable(socket_->fd())) return Die();
    return WatchRead();
  }
  bool more = false;  // the socket still holds bytes after the last round
  for (int round = 0; round < 64; ++round) {
    const bool read = PQconsumeInput(conn_.get()) == 1;
    if (read) last_heard_ = Clock::now();  // bytes of a long result are a sign of life too
    Process();
    if (dead_) return;
    if (!read || PQstatus(conn_.get()) == CONNECTION_BAD) return Die();
    more = !wire_.empty() && Readable(socket_->fd());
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

// Takes every result libpq has parsed, matching each against the front of the wire: each
// command's results end with a null one; then comes its segment's Sync, with its own kind of
// result (an error the server raised at the Sync, a commit that failed, comes before it). A
// result of another kind than the front expects means the two no longer agree.
void Link::Process() {
  PGconn* conn = conn_.get();
  int nulls = 0;
  while (!wire_.empty() && !dead_) {
    Segment& seg = wire_.front();
    const bool at_sync = seg.answered == seg.commands.size();
    if (!at_sync && seg.commands[seg.answered].row_by_row) {
      // libpq takes it for the query whose results come next, before any of them is parsed.
      seg.commands[seg.answered].row_by_row = false;
      PQsetSingleRowMode(conn);
    }
    if (PQisBusy(conn)) break;
    pg::ResultPtr r(PQgetResult(conn));
    if (r == nullptr) {
      if (!at_sync) {
        ++seg.answered;
        ArmDeadline();
      } else if (++nulls > 1) {
        break;  // nothing more parsed yet
      }
      continue;
    }
    nulls = 0;
    const ExecStatusType status = PQresultStatus(r.get());
    if (!at_sync) {
      if (status == PGRES_PIPELINE_SYNC) {
        return OutOfStep("a Sync came back where results were due");
      }
      if (!Take(seg.commands[seg.answered], seg, std::move(r))) {
        return OutOfStep("a result of another kind than its command's came back");
      }
    } else if (status == PGRES_PIPELINE_SYNC) {
      EndSegment();
      if (!group_.empty() && group_held_ && wire_.empty()) CloseGroup();
    } else if (status == PGRES_FATAL_ERROR) {
      if (!seg.sync_failure) seg.sync_failure = pg::StatementFailure(conn, r.get());
    } else {
      return OutOfStep("a result came back where a Sync was due");
    }
  }
  if (!dead_) CheckRecord();
}

// The result `r` of command `c`, the front of the wire; false when it cannot be one of `c`'s.
bool Link::Take(const Command& c, Segment& seg, pg::ResultPtr r) {
  const ExecStatusType status = PQresultStatus(r.get());
  if (c.kind == Command::kOwn) {
    OwnAnswer* answer = seg.own_answer.get();
    if (answer == nullptr) return true;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      std::vector<std::string> values;
      for (int f = 0; PQntuples(r.get()) > 0 && f < PQnfields(r.get()); ++f) {
        values.emplace_back(PQgetvalue(r.get(), 0, f));
      }
      if (!answer->first_row) answer->first_row = std::move(values);
    } else if (!answer->first_row || *answer->first_row) {
      answer->first_row = std::unexpected(pg::StatementFailure(conn_.get(), r.get()));
    }
    return true;
  }
  Statement::Progress& progress = c.st->progress;
  if (status == PGRES_PIPELINE_ABORTED) {
    progress.aborted = true;
    return true;
  }
  if (c.kind == Command::kPrepare) {
    if (status == PGRES_COMMAND_OK) return true;
    if (status != PGRES_FATAL_ERROR) return false;
    if (!progress.prepare_failure) {
      progress.prepare_failure = pg::StatementFailure(conn_.get(), r.get());
      progress.prepare_state = StateOf(r.get());
    }
    return true;
  }
  switch (status) {
    case PGRES_TUPLES_OK:
    case PGRES_SINGLE_TUPLE: ReadRows(*c.st, r.get()); return true;
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY: return true;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
      if (!progress.failure) {
        progress.failure = pg::StatementFailure(conn_.get(), r.get());
        progress.failure_state = StateOf(r.get());
      }
      return true;
    default: return false;
  }
}

void Link::ReadRows(Statement& st, const PGresult* res) {
  if (!st.rows || st.progress.failure) return;
  const int rows = PQntuples(res);
  const int fields = PQnfields(res);
  std::vector<pg::ColumnValue>& columns = row_;
  columns.resize(static_cast<size_t>(fields));
  for (int f = 0; f < fields; ++f) {
    columns[f].type = PQftype(res, f);
    columns[f].name = PQfname(res, f);
  }
  for (int i = 0; i < rows && !(st.first_only && st.progress.rows_seen); ++i) {
    for (int f = 0; f < fields; ++f) {
      pg::ColumnValue& col = columns[f];
      const int length = PQgetlength(res, i, f);
      col.null = length == 0 && PQgetisnull(res, i, f) != 0;  // only an empty value may be NULL
      col.text = std::string_view(PQgetvalue(res, i, f), static_cast<size_t>(length));
    }
    st.progress.rows_seen = true;
    if (auto read = st.rows(columns); !read) {
      st.progress.failure = std::move(read.error());
      return;
    }
  }
}

// The Sync that closes the front segment has come back: it leaves the wire, and each of its
// statements has its outcome. Names found prepared against what changed since are dropped from
// the server session behind everything on the wire; a group not yet handed over prepares them
// afresh after that.
void Link::EndSegment() {
  Segment seg = std::move(wire_.front());
  wire_.pop_front();
  if (seg.own_answer != nullptr) seg.own_answer->ended = true;
  std::vector<std::string> to_deallocate;
  for (Statement* st : seg.statements) {
    EndStatement(st, OutcomeOf(*st, seg.sync_failure, to_deallocate));
  }
  // A server that refuses writes is a standby now (a failover): writes are not sent here again.
  if (refused_read_only_) {
    return Die(
        Error{"database: the server takes no writes (a standby)", ErrorKind::kConnectionLost});
  }
  for (const std::string& name : to_deallocate) {
    if (!Send(Segment::Own("DEALLOCATE " + name))) return Die();
  }
  if (!to_deallocate.empty()) Flush();
  ArmDeadline();
}

Outcome Link::OutcomeOf(Statement& st, const std::optional<Error>& sync_failure,
                        std::vector<std::string>& to_deallocate) {
  const Statement::Progress& progress = st.progress;
  Outcome out{.status = Ok(), .may_have_run = progress.handed, .rows_seen = progress.rows_seen};
  const bool named = !st.name.empty();
  const auto failed = [&](const Error& e, Cause cause) {
    out.status = std::unexpected(e);
    out.cause = e.kind == ErrorKind::kConnectionLost ? Cause::kLost : cause;
    return out;
  };
  if (progress.prepare_failure && named) prepared_.erase(st.name);  // the name was not prepared
  const bool canceled = progress.prepare_state == pg::sqlstate::kQueryCanceled ||
                        progress.failure_state == pg::sqlstate::kQueryCanceled;
  if (canceled && progress.cancelled) {
    return failed(RanTooLong(settings_.statement_timeout), Cause::kDone);
  }
  if (progress.prepare_failure) {
    if (canceled) return failed(*progress.prepare_failure, Cause::kStrayCancel);
    if (progress.prepare_state == pg::sqlstate::kDuplicatePrepared) {
      prepared_.insert(st.name);  // there already, with the same text
      return failed(*progress.prepare_failure, Cause::kNameTaken);
    }
    return failed(*progress.prepare_failure, Cause::kDone);
  }
  if (st.param_error) return failed(*st.param_error, Cause::kDone);
  if (progress.failure) {
    if (canceled) return failed(*progress.failure, Cause::kStrayCancel);
    if (progress.failure_state == pg::sqlstate::kReadOnlyTransaction) {
      refused_read_only_ = true;
      return failed(*progress.failure, Cause::kReadOnly);
    }
    if (named && !progress.rows_seen && progress.failure_state == pg::sqlstate::kUnknownPrepared) {
      prepared_.erase(st.name);
      return failed(*progress.failure, Cause::kNameMissing);
    }
    if (named && !progress.rows_seen && PreparedAgainst(progress.failure_state)) {
      if (prepared_.erase(st.name) > 0) to_deallocate.push_back(st.name);
      return failed(*progress.failure, Cause::kPreparedAgainst);
    }
    return failed(*progress.failure, Cause::kDone);
  }
  if (progress.aborted) {
    if (progress.prepare_sent && named) prepared_.erase(st.name);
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
  API_ASSERT(depth_ > 0 && st->in_flight);
  st->in_flight = false;
  if (--depth_ == 0) counters_->busy.fetch_sub(1, std::memory_order_relaxed);
  counters_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  if (timed_ == st) timed_ = nullptr;
  auto done = std::move(st->done);
  done(std::move(outcome));  // resumes its coroutine later, on this loop: `st` lives until then
  Changed(st->sql);
}

void Link::Changed(std::string_view ended_sql) {
  if (on_change_) on_change_(ended_sql);
}

void Link::OutOfStep(std::string_view what) {
  PrintError(fmt::format("database: a session's replies do not match what was sent ({}); it is "
                         "closed and its statements fail",
                         what));
  Die(Error{"database: the session's replies did not match what was sent",
            ErrorKind::kConnectionLost});
}

// The session is lost: each statement in flight ends with what the server said of it, or as lost
// with `reason` (by default the server's last word, or the bad-connection text).
void Link::Die(std::optional<Error> reason) {
  if (dead_) return;
  dead_ = true;
  Error why = reason ? std::move(*reason)
              : conn_ != nullptr ? pg::StatementFailure(conn_.get(), nullptr)
                                 : Error{std::string(pg::kBadConnection)};
  why.kind = ErrorKind::kConnectionLost;
  if (socket_) socket_->Close();
  if (deadline_) deadline_->Cancel();
  conn_.reset();
  std::deque<Segment> wire = std::exchange(wire_, {});
  std::vector<Statement*> ended;
  for (Segment& seg : wire) {
    if (seg.own_answer != nullptr) seg.own_answer->ended = true;
    ended.insert(ended.end(), seg.statements.begin(), seg.statements.end());
  }
  ended.insert(ended.end(), group_.begin(), group_.end());
  group_.clear();
  for (Statement* st : ended) {
    const Statement::Progress& progress = st->progress;
    const std::optional<Error>& said =
        progress.prepare_failure ? progress.prepare_failure : progress.failure;
    EndStatement(st, Outcome{.status = std::unexpected(said ? *said : why),
                             .cause = said && said->kind != ErrorKind::kConnectionLost
                                          ? Cause::kDone
                                          : Cause::kLost,
                             .may_have_run = progress.handed,
                             .rows_seen = progress.rows_seen});
  }
  API_ASSERT(depth_ == 0);
  Changed({});  // an idle session that died ended no statement, and its pool must hear of it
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
  for (const Segment& seg : wire_) {
    for (size_t i = seg.answered; i < seg.commands.size() && head == nullptr; ++i) {
      head = seg.commands[i].st;
    }
    if (head != nullptr) break;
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
    self->timed_->progress.cancelled = true;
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
