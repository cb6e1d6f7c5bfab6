#include "internal/http/server.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/common/task.h"
#include "internal/common/text.h"
#include "internal/http/admission.h"
#include "internal/http/busy.h"
#include "internal/http/console.h"
#include "internal/http/framing.h"
#include "internal/http/header_name.h"
#include "internal/http/request_parser.h"
#include "internal/http/lifecycle.h"
#include "internal/http/wire.h"
#include "internal/http/work_queue.h"
#include "internal/metrics/metrics.h"
#include "internal/loop/asio_loop.h"

namespace api::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

constexpr size_t kFirstReadSize = 4096;
constexpr size_t kBodyReadSize = 16 * 1024;
// How long a closing connection is drained so the client reads our last answer before a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Answers at least this large are followed by giving freed memory back to the system, at most
// once per kTrimInterval.
constexpr size_t kLargeAnswer = 1 << 20;
constexpr auto kTrimInterval = std::chrono::seconds(1);
// Allocations this large are mapped on their own and unmapped when freed.
constexpr int kMapThreshold = 1 << 20;
// A connection's read buffer beyond this size is given back after each answer.
constexpr size_t kKeptReadBuffer = 16 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// System texts read "Address already in use"; inside our sentences they read lower-case.
std::string SystemText(const ErrorCode& ec) {
  return LowerFirst(ec.message());
}

bool PeerWentAway(const ErrorCode& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == bhttp::error::partial_message;
}

bool IsParseError(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

std::string PeerAddress(const tcp::socket& socket) {
  ErrorCode ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

size_t CountHeader(const bhttp::fields& fields, bhttp::field name) {
  const auto [first, last] = fields.equal_range(name);
  return static_cast<size_t>(std::distance(first, last));
}

class Server;

std::vector<metrics::Registration> AddQueueMetrics(WorkQueue& handlers, Admission& admission) {
  std::vector<metrics::Registration> added;
  added.push_back(metrics::AddValue(
      "api_handler_queue_length", "Requests waiting for a handler place.", metrics::Type::kGauge,
      [&handlers, &admission] {
        return static_cast<double>(handlers.Waiting() + admission.Waiting());
      }));
  added.push_back(metrics::AddValue(
      "api_handler_threads_busy", "Handlers in progress (HANDLER_THREADS at most).",
      metrics::Type::kGauge, [&handlers, &admission] {
        return static_cast<double>(handlers.Busy() - handlers.Waiting() + admission.Busy() -
                                   admission.Waiting());
      }));
  return added;
}

// One connection: read a request, answer it, and again while the connection stays open.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Server& server);
  ~Session();
  void Start();
  // For a shutdown: ends the connection now when it waits for a request that has not begun;
  // any other ends after its current answer. Callable from any thread.
  void EndWhenIdle();

 private:
  using Parser = RequestParser;

  void AwaitRequest();
  void ReadHeader();
  void OnHeader(const ErrorCode& ec);
  // Engine-level checks of a request head; empty when it may go on.
  std::optional<std::pair<int, std::string>> Check(
      const bhttp::request<bhttp::string_body>& message);
  void SkipOneEmptyLine();
  void ReadBody();
  void ParseBody();
  void OnBody(const ErrorCode& ec);
  void Dispatch();
  void Admit();
  void RunAdmitted();
  void Queue();
  void AnswerBusy();
  void WriteAnswer(Answer& answer);
  void StartWrite(void (Session::*then)(const ErrorCode&));
  void WriteOut(void (Session::*then)(const ErrorCode&));
  void WatchWrite(uint64_t round, int64_t delivered_before);
  int64_t Delivered();
  void OnAnswerWritten(const ErrorCode& ec);
  void OnRejectionWritten(const ErrorCode& ec);
  void GiveBackBuffers();
  void Reject(int status, std::string_view text);
  // What can be read of the current request's head, for a refusal.
  RefusedHead ReadableHead();
  void Linger();
  void Drain();
  void Close();

  beast::tcp_stream stream_;
  net::steady_timer queue_timer_;  // how long the request may wait for a handler place
  net::steady_timer write_timer_;  // checks that a write in progress moves
  bool write_stalled_ = false;
  uint64_t write_round_ = 0;  // which write write_timer_ watches
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Server& server_;
  const EngineCore& core_;
  std::string peer_;
  bool first_request_ = true;
  bool keep_alive_ = true;
  bool close_after_ = false;  // the request's framing asks to end the connection after it
  bool waiting_ = false;      // for the first bytes of a request
  std::unique_ptr<Request> request_;
  const Chain* chain_ = nullptr;  // the matched route's
  Chain busy_chain_;              // the route's middleware with RespondBusy as its handler
  std::unique_ptr<RequestContext> context_;
  std::string out_;
  size_t out_sent_ = 0;  // bytes of out_ and then body_ written
  size_t held_ = 0;      // bytes counted against the server's limit for answers not yet written
  std::string body_;     // the answer's body, taken over from the handler's answer
  std::array<char, 4096> drain_{};
};

class Server {
 public:
  explicit Server(const EngineCore& core)
      : core_(core),
        io_threads_(std::max(1u, std::thread::hardware_concurrency())),
        answers_(core.settings().max_pending_answer_bytes),
        loops_(MakeLoops(io_threads_)),
        control_(net::make_strand(loops_[0]->io)),
        handlers_(core.AnyBlockingRoute() ? core.settings().handler_threads : 0,
                  core.settings().max_pending_requests),
        admission_(core.settings().handler_threads, core.settings().max_pending_requests),
        acceptor_(control_),
        accept_retry_(control_),
        signals_(control_, SIGTERM, SIGINT),
        grace_(control_),
        queue_metrics_(AddQueueMetrics(handlers_, admission_)) {}

  Status Listen(std::string_view address, uint16_t port);
  // Serves until SIGTERM or SIGINT, then until the connections have ended or the grace period
  // is over. Ends the process when handlers are still running at that point.
  void Run();

  const EngineCore& core() const { return core_; }
  WorkQueue& handlers() { return handlers_; }
  Admission& admission() { return admission_; }
  bool Stopping() const { return stopping_; }

  void Add(const std::shared_ptr<Session>& session);
  void Remove(const Session* session);

  // Bytes of answers built and not yet written; past the limit, new requests are answered busy.
  AnswerRoom& answers() { return answers_; }
  void HoldAnswer(size_t bytes) { answers_.Hold(bytes); }
  void ReleaseAnswer(size_t bytes);
  bool AnswersOverLimit() const { return answers_.Full(); }

 private:
  Status Open(const tcp::endpoint& endpoint, ErrorCode& ec);
  void Accept();
  void OnAccept(const ErrorCode& ec, tcp::socket socket);
  void ResumeAccepting();
  void RunLoop(unsigned index);
  void AwaitSignal();
  void BeginShutdown();
  void CutShort();
  void StopWhenNoSessions();
  void StopLoops();
  static std::vector<std::unique_ptr<loop::Loop>> MakeLoops(unsigned count);

  const EngineCore& core_;
  unsigned io_threads_;
  std::mutex sessions_mu_;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  // At MAX_CONNECTIONS open connections no more are accepted: new ones wait in the backlog.
  std::atomic<bool> accept_paused_{false};
  AnswerRoom answers_;
  std::atomic<int64_t> last_trim_{0};  // steady-clock ticks
  bool cut_short_ = false;
  // One event loop per I/O thread: a connection's reading, its handler, its database statements
  // and its answer all run on the loop it was accepted onto. After sessions_: sessions that a
  // loop still holds at its destruction leave that list as they go.
  std::vector<std::unique_ptr<loop::Loop>> loops_;
  unsigned next_loop_ = 0;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running_;
  // Accepting, the signals and the grace period take turns here.
  net::strand<net::io_context::executor_type> control_;
  WorkQueue handlers_;     // blocking handlers (plain functions)
  Admission admission_;  // coroutine handlers
  tcp::acceptor acceptor_;
  net::steady_timer accept_retry_;
  net::signal_set signals_;
  net::steady_timer grace_;
  std::vector<metrics::Registration> queue_metrics_;  // before handlers_ goes
};

// ---- Session ----

Session::Session(tcp::socket&& socket, Server& server)
    : stream_(std::move(socket)),
      queue_timer_(stream_.get_executor()),
      write_timer_(stream_.get_executor()),
      server_(server),
      core_(server.core()) {
  peer_ = PeerAddress(stream_.socket());
}

Session::~Session() {
  server_.ReleaseAnswer(held_);
  server_.Remove(this);
}

void Session::Start() {
  server_.Add(shared_from_this());
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->AwaitRequest(); });
}

void Session::EndWhenIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->waiting_) self->stream_.cancel();  // the wait ends with an error: Close
  });
}

// A new connection has the header time limit from its start; a kept-alive one may stay idle
// until the next request's first bytes, and the header time limit starts then.
void Session::AwaitRequest() {
  if (server_.Stopping()) return Linger();
  parser_.emplace(core_.settings().max_body_bytes);
  close_after_ = false;
  if (buffer_.size() > 0) {
    stream_.expires_after(core_.settings().header_timeout);
    return ReadHeader();
  }
  stream_.expires_after(first_request_ ? core_.settings().header_timeout
                                       : core_.settings().idle_timeout);
  waiting_ = true;
  stream_.async_read_some(buffer_.prepare(kFirstReadSize),
                          [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                            self->waiting_ = false;
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            if (!self->first_request_)
                              self->stream_.expires_after(self->core_.settings().header_timeout);
                            self->ReadHeader();
                          });
}

// One empty line before a request line is ignored; a second is a malformed request.
void Session::SkipOneEmptyLine() {
  const auto bytes = buffer_.cdata();
  const std::string_view start(static_cast<const char*>(bytes.data()),
                               std::min<size_t>(bytes.size(), 2));
  if (start == "\r\n") buffer_.consume(2);
}

void Session::ReadHeader() {
  first_request_ = false;
  SkipOneEmptyLine();
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const ErrorCode& ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(const ErrorCode& ec) {
  if (ec == bhttp::error::header_limit) return Reject(431, "the request head is too large");
  if (ec == bhttp::error::body_limit) return Reject(413, "the request body is too large");
  if (ec && (PeerWentAway(ec) || !IsParseError(ec))) return Close();
  if (ec) return Reject(400, "malformed request (" + ec.message() + ")");
  if (auto rejection = Check(parser_->get())) return Reject(rejection->first, rejection->second);
  const FramingVerdict framing = parser_->CheckHeadFraming();
  if (framing.refusal) return Reject(framing.refusal->status, framing.refusal->text);
  close_after_ = framing.close_after;
  if (parser_->is_done()) return Dispatch();
  // An HTTP/1.0 client knows no interim answers: its expectation is ignored.
  if (parser_->get().version() < 11 ||
      !EqualsIgnoreCase(parser_->get()[bhttp::field::expect], "100-continue")) {
    return ReadBody();
  }
  stream_.expires_after(core_.settings().idle_timeout);
  net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this()](const ErrorCode& write_error, size_t) {
                     if (write_error) return self->Close();
                     self->ReadBody();
                   });
}

std::optional<std::pair<int, std::string>> Session::Check(
    const bhttp::request<bhttp::string_body>& message) {
  const size_t hosts = CountHeader(message, bhttp::field::host);
  if (hosts > 1) return std::pair{400, std::string("more than one Host header")};
  if (hosts == 0 && message.version() == 11)
    return std::pair{400, std::string("missing Host header")};
  const auto expect = message.find(bhttp::field::expect);
  if (expect != message.end() && !EqualsIgnoreCase(expect->value(), "100-continue")) {
    return std::pair{417, std::string("unsupported expectation")};
  }
  const std::string_view target(message.target().data(), message.target().size());
  auto parts = SplitTarget(target);
  if (!parts) return std::pair{400, parts.error().text};
  auto path = DecodePath(parts->raw_path);
  if (!path) return std::pair{400, path.error().text};
  return std::nullopt;
}

// The whole body must arrive within IDLE_TIMEOUT_MS.
void Session::ReadBody() {
  stream_.expires_after(core_.settings().idle_timeout);
  ParseBody();
}

// Parses what has arrived, then reads more; between reads the bytes waiting for the end of a
// chunk line or of the trailer are checked, so that neither is waited on without bound.
void Session::ParseBody() {
  const ParseProgress progress = ParseBuffered(*parser_, buffer_);
  if (progress.error) return OnBody(progress.error);
  if (progress.refusal) return Reject(progress.refusal->status, progress.refusal->text);
  if (progress.done) return OnBody({});
  stream_.async_read_some(buffer_.prepare(kBodyReadSize),
                          [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            self->ParseBody();
                          });
}

void Session::OnBody(const ErrorCode& ec) {
  if (ec == bhttp::error::body_limit) return Reject(413, "the request body is too large");
  if (ec && (PeerWentAway(ec) || !IsParseError(ec))) return Close();
  if (ec) return Reject(400, "malformed request body (" + ec.message() + ")");
  Dispatch();
}

void Session::Dispatch() {
  auto& message = parser_->get();
  keep_alive_ = message.keep_alive() && !close_after_;
  auto request = std::make_unique<Request>();
  request->method = std::string(message.method_string());
  request->target = std::string(message.target());
  request->version = static_cast<int>(message.version());
  request->parts = *SplitTarget(request->target);
  request->path = *DecodePath(request->parts.raw_path);
  for (const auto& field : message)
    request->headers.emplace_back(field.name_string(), field.value());
  request->body = std::move(message.body());
  request->peer = peer_;
  request_ = std::move(request);

  Plan plan = core_.PlanFor(*request_);
  if (plan.redirect) {
    DebugPrint("redirecting request " + std::to_string(plan.redirect->status) + ": " +
               plan.redirect->new_path + " --> " + plan.redirect->target);
    Answer redirect = RedirectAnswer(*plan.redirect);
    return WriteAnswer(redirect);
  }
  chain_ = plan.chain;
  context_ = std::make_unique<RequestContext>(*request_, *plan.chain, std::move(plan.params),
                                              plan.preset_status);
  context_->UseAnswerRoom(&server_.answers());
  stream_.expires_never();
  if (!plan.routed) {
    core_.RunChain(*context_, false);
    return WriteAnswer(context_->answer());
  }
  if (server_.AnswersOverLimit()) return AnswerBusy();
  if (plan.blocking) return Queue();
  Admit();
}

// Coroutine handlers run here, on this connection's loop, a bounded number at once. A request
// that finds no place free waits in line, within the line's length and time limits.
void Session::Admit() {
  auto self = shared_from_this();
  const Admission::Entry entry = server_.admission().Enter(
      [self] { net::post(self->stream_.get_executor(), [self] { self->RunAdmitted(); }); });
  switch (entry.outcome) {
    case Admission::Outcome::kRefused: return AnswerBusy();
    case Admission::Outcome::kEntered: return RunAdmitted();
    case Admission::Outcome::kWaiting: break;
  }
  queue_timer_.expires_after(core_.settings().queue_timeout);
  queue_timer_.async_wait([self, ticket = entry.ticket](const ErrorCode& ec) {
    if (!ec && self->server_.admission().Withdraw(ticket)) self->AnswerBusy();
  });
}

void Session::RunAdmitted() {
  queue_timer_.cancel();
  auto self = shared_from_this();
  Spawn(core_.RunChainAsync(*context_, true), [self](std::exception_ptr) {
    self->server_.admission().Leave();
    self->WriteAnswer(self->context_->answer());
  });
}

// Plain handlers may block (on sleeps, files, other services): they run on the handler threads,
// not here. A request that finds none free waits in line, within the line's length and time limits.
void Session::Queue() {
  auto self = shared_from_this();
  const auto ticket = server_.handlers().Submit([self] {
    self->core_.RunChain(*self->context_, true);
    net::post(self->stream_.get_executor(),
              [self] { self->WriteAnswer(self->context_->answer()); });
  });
  if (!ticket) return AnswerBusy();
  queue_timer_.expires_after(core_.settings().queue_timeout);
  queue_timer_.async_wait([self, ticket = *ticket](const ErrorCode& ec) {
    if (!ec && self->server_.handlers().Withdraw(ticket)) self->AnswerBusy();
  });
}

void Session::AnswerBusy() {
  busy_chain_ = *chain_;
  busy_chain_.back() = RespondBusy;
  context_ = std::make_unique<RequestContext>(*request_, busy_chain_, PathParams{}, 200);
  core_.RunChain(*context_, true);
  WriteAnswer(context_->answer());
}

// Once a shutdown has begun, every answer closes its connection.
// The head is written out here; the body goes out from the answer's own text, taken over rather
// than copied. A failure's body stays with the answer too, for the operator's failure line.
void Session::WriteAnswer(Answer& answer) {
  queue_timer_.cancel();
  if (context_) context_->ReleaseAnswerRoom();  // the answer counts itself from here on
  if (server_.Stopping()) keep_alive_ = false;
  const WireOptions options{request_->version, keep_alive_, request_->method == "HEAD"};
  out_ = SerializeHead(answer, options);
  body_.clear();
  if (BodyFollows(answer, options)) {
    body_ = answer.status >= 500 ? answer.body : std::move(answer.body);
  }
  StartWrite(&Session::OnAnswerWritten);
}

void Session::StartWrite(void (Session::*then)(const ErrorCode&)) {
  out_sent_ = 0;
  held_ = out_.size() + body_.size();
  server_.HoldAnswer(held_);
  WriteOut(then);
}

// Writes the head (out_) and then the body (body_) from out_sent_ on, then calls `then`. The
// time limit is one of inactivity: the write fails only when the client took no byte of it for
// IDLE_TIMEOUT_MS, so a slow reader gets the whole answer while one that stopped reading is cut
// off.
void Session::WriteOut(void (Session::*then)(const ErrorCode&)) {
  stream_.expires_never();
  if (out_sent_ == 0) {
    write_stalled_ = false;
    WatchWrite(++write_round_, Delivered());
  }
  std::array<net::const_buffer, 2> rest{};
  if (out_sent_ < out_.size()) {
    rest = {net::buffer(out_.data() + out_sent_, out_.size() - out_sent_), net::buffer(body_)};
  } else {
    const size_t from = out_sent_ - out_.size();
    rest = {net::buffer(body_.data() + from, body_.size() - from), net::const_buffer()};
  }
  stream_.async_write_some(rest, [self = shared_from_this(), then](ErrorCode ec, size_t n) {
    self->out_sent_ += n;
    if (!ec && self->out_sent_ < self->out_.size() + self->body_.size())
      return self->WriteOut(then);
    ++self->write_round_;
    self->write_timer_.cancel();
    if (self->write_stalled_) ec = beast::error::timeout;
    ((*self).*then)(ec);
  });
}

void Session::WatchWrite(uint64_t round, int64_t delivered_before) {
  write_timer_.expires_after(core_.settings().idle_timeout);
  write_timer_.async_wait(
      [self = shared_from_this(), round, delivered_before](const ErrorCode& ec) {
        if (ec || round != self->write_round_) return;  // the write ended
        const int64_t delivered = self->Delivered();
        if (delivered != delivered_before) return self->WatchWrite(round, delivered);
        self->write_stalled_ = true;
        ErrorCode ignored;
        self->stream_.socket().cancel(ignored);
      });
}

// Bytes of the answer that left the socket's send queue: written, and acknowledged by the client.
int64_t Session::Delivered() {
  int queued = 0;
  if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
  return static_cast<int64_t>(out_sent_) - queued;
}

// The access line comes after the write so that a failed write shows under it.
void Session::OnAnswerWritten(const ErrorCode& ec) {
  if (context_) {
    if (ec) context_->AttachError("cannot write the answer: " + SystemText(ec));
    core_.LogAccess(*context_);
  }
  GiveBackBuffers();
  if (ec) return Close();
  if (!keep_alive_) return Linger();
  AwaitRequest();
}

// An idle kept-alive connection holds no answer, request or large read buffer.
void Session::GiveBackBuffers() {
  context_.reset();
  request_.reset();
  parser_.reset();
  server_.ReleaseAnswer(held_);
  held_ = 0;
  std::string().swap(out_);
  std::string().swap(body_);  // a long list's text is not kept by an idle connection
  out_sent_ = 0;
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
}

// An answer from the engine itself; the rest of the request is not read, so the connection ends.
void Session::Reject(int status, std::string_view text) {
  out_ = SerializeAnswer(core_.RefusalAnswer(ReadableHead(), status, text),
                         WireOptions{.version = 11, .keep_alive = false, .head_request = false});
  body_.clear();
  StartWrite(&Session::OnRejectionWritten);
}

void Session::OnRejectionWritten(const ErrorCode& ec) {
  if (ec) return Close();
  Linger();
}

// The parser keeps the request line and the header lines it has read; while the head is not
// complete, the bytes it refused are still in the buffer (later, the buffer holds body bytes).
RefusedHead Session::ReadableHead() {
  RefusedHead head;
  if (!parser_ || !parser_->is_header_done()) {
    const auto bytes = buffer_.cdata();
    head = ScanHead({static_cast<const char*>(bytes.data()), bytes.size()});
  }
  if (!parser_) return head;
  const auto& message = parser_->get();
  const auto keep = [](std::string& field, std::string_view parsed) {
    if (!parsed.empty()) field = parsed;
  };
  keep(head.method, {message.method_string().data(), message.method_string().size()});
  keep(head.target, {message.target().data(), message.target().size()});
  keep(head.origin, {message[bhttp::field::origin].data(), message[bhttp::field::origin].size()});
  keep(head.host, {message[bhttp::field::host].data(), message[bhttp::field::host].size()});
  return head;
}

// Ends our side, then reads and drops what the client still sends for a short while, so that
// closing with unread input does not reset the connection before the client read our answer.
// The while is counted from the start: a client that keeps sending does not extend it.
void Session::Linger() {
  ErrorCode ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  Drain();
}

void Session::Drain() {
  stream_.async_read_some(net::buffer(drain_),
                          [self = shared_from_this()](const ErrorCode& ec, size_t) {
                            if (ec) return self->Close();
                            self->Drain();
                          });
}

void Session::Close() {
  ErrorCode ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// ---- Server ----

void Server::Add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessions_mu_);
  sessions_.emplace(session.get(), session);
}

void Server::Remove(const Session* session) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(session);
  if (sessions_.empty() && stopping_ && !finished_) StopLoops();
  if (accept_paused_ && sessions_.size() < core_.settings().max_connections && !finished_) {
    net::post(control_, [this] { ResumeAccepting(); });
  }
}

// Gives freed memory back to the system after a large answer, at most once per kTrimInterval.
void Server::ReleaseAnswer(size_t bytes) {
  answers_.Release(bytes);
  if (bytes < kLargeAnswer) return;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_trim_;
  if (now - last < std::chrono::steady_clock::duration(kTrimInterval).count()) return;
  if (last_trim_.compare_exchange_strong(last, now)) ::malloc_trim(0);
}

void Server::StopWhenNoSessions() {
  std::lock_guard lock(sessions_mu_);
  if (sessions_.empty()) StopLoops();
}

void Server::StopLoops() {
  for (auto& loop : loops_) loop->io.stop();
}

std::vector<std::unique_ptr<loop::Loop>> Server::MakeLoops(unsigned count) {
  std::vector<std::unique_ptr<loop::Loop>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<loop::Loop>());
  return loops;
}

Status Server::Open(const tcp::endpoint& endpoint, ErrorCode& ec) {
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ignored;
    acceptor_.close(ignored);
    return Fail(SystemText(ec));
  }
  return Ok();
}

Status Server::Listen(std::string_view address, uint16_t port) {
  ErrorCode ec;
  Status opened = Ok();
  if (const std::string& only = core_.settings().listen_address; !only.empty()) {
    opened = Open(tcp::endpoint(net::ip::make_address(only, ec), port), ec);
  } else {
    // Both IPv6 and IPv4 on one socket; machines without IPv6 get IPv4 only.
    opened = Open(tcp::endpoint(net::ip::address_v6::any(), port), ec);
    if (!opened && ec != net::error::address_in_use)
      opened = Open(tcp::endpoint(net::ip::address_v4::any(), port), ec);
  }
  if (!opened) return Fail("cannot listen on " + std::string(address) + ": " + opened.error().text);
  Accept();
  return Ok();
}

// Connections are spread over the loops in turn.
void Server::Accept() {
  net::io_context& target = loops_[next_loop_++ % loops_.size()]->io;
  acceptor_.async_accept(target, [this](const ErrorCode& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

// Running out of descriptors must not end serving: wait a moment and accept again.
void Server::OnAccept(const ErrorCode& ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](const ErrorCode& wait_error) {
      if (!wait_error && !stopping_) Accept();
    });
    return;
  }
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), *this)->Start();
  {
    std::lock_guard lock(sessions_mu_);
    if (sessions_.size() >= core_.settings().max_connections) {
      accept_paused_ = true;
      return;
    }
  }
  Accept();
}

void Server::ResumeAccepting() {
  {
    std::lock_guard lock(sessions_mu_);
    if (!accept_paused_ || stopping_ || sessions_.size() >= core_.settings().max_connections)
      return;
    accept_paused_ = false;
  }
  Accept();
}

void Server::AwaitSignal() {
  signals_.async_wait([this](const ErrorCode& ec, int) {
    if (ec) return;
    if (stopping_) return CutShort();  // a second signal does not wait for the grace period
    BeginShutdown();
  });
}

// No new connections; idle ones end now, busy ones after their answer. Serving stops when the
// last one has ended, or when the grace period is over.
void Server::BeginShutdown() {
  stopping_ = true;
  NoteShutdownStarted();
  ErrorCode ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  DebugPrint("shutting down");
  AwaitSignal();
  grace_.expires_after(core_.settings().shutdown_grace);
  grace_.async_wait([this](const ErrorCode& ec) {
    if (!ec) CutShort();
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [key, weak] : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->EndWhenIdle();
  StopWhenNoSessions();
}

void Server::CutShort() {
  cut_short_ = true;
  StopLoops();
}

// A fault that escapes a completion handler is reported and serving goes on.
void Server::RunLoop(unsigned index) {
  loop::Scope scope(loops_[index].get());
  while (true) {
    try {
      loops_[index]->io.run();
      return;
    } catch (const std::exception& e) {
      WriteStderr(std::string("[api] [ERROR] fault on an I/O thread: ") + e.what() + "\n");
    } catch (...) {
      WriteStderr("[api] [ERROR] fault on an I/O thread\n");
    }
  }
}

void Server::Run() {
  AwaitSignal();
  for (auto& loop : loops_) keep_running_.push_back(net::make_work_guard(loop->io));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads_; ++i) threads.emplace_back([this, i] { RunLoop(i); });
  RunLoop(0);
  for (std::thread& t : threads) t.join();
  finished_ = true;
  const size_t unfinished = handlers_.Busy() + admission_.Busy();
  if (cut_short_) {
    DebugPrint("shutdown cut short: " + std::to_string(unfinished) + " request(s) left unanswered");
  }
  // Those handlers still use the routes and their connections: end the process under them
  // rather than unwind it.
  if (unfinished > 0) std::quick_exit(0);
}

// Every connection holds a descriptor; allow as many as the hard limit permits.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Status Serve(const EngineCore& core, std::string_view address, uint16_t port) {
  RaiseDescriptorLimit();
  // Large answers are mapped on their own and unmapped when freed, rather than kept in the heap.
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  StartConsoleWriter();
  Server server(core);
  if (auto listening = server.Listen(address, port); !listening) return listening;
  server.Run();
  return Ok();
}

}  // namespace api::http
