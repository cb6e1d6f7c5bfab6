#include "internal/http/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <iterator>

#include "internal/common/task.h"
#include "internal/console/console.h"
#include "internal/http/busy.h"
#include "internal/http/framing.h"
#include "internal/http/header_name.h"
#include "internal/http/server_internal.h"
#include "internal/http/wire.h"

namespace api::http::serving {
namespace {

constexpr size_t kFirstReadSize = 4096;
constexpr size_t kBodyReadSize = 16 * 1024;
// How long a closing connection is drained so the client reads our last answer before a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// A connection's read buffer beyond this size is given back after each answer.
constexpr size_t kKeptReadBuffer = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

}  // namespace

Session::Session(tcp::socket&& socket, Server& server)
    : stream_(std::move(socket)),
      queue_timer_(stream_.get_executor()),
      write_timer_(stream_.get_executor()),
      server_(server),
      dispatcher_(server.dispatcher()) {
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
  parser_.emplace(dispatcher_.settings().max_body_bytes);
  close_after_ = false;
  if (buffer_.size() > 0) {
    stream_.expires_after(dispatcher_.settings().header_timeout);
    return ReadHeader();
  }
  stream_.expires_after(first_request_ ? dispatcher_.settings().header_timeout
                                       : dispatcher_.settings().idle_timeout);
  waiting_ = true;
  stream_.async_read_some(
      buffer_.prepare(kFirstReadSize), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
        self->waiting_ = false;
        if (ec) return self->Close();
        self->buffer_.commit(n);
        if (!self->first_request_)
          self->stream_.expires_after(self->dispatcher_.settings().header_timeout);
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
  stream_.expires_after(dispatcher_.settings().idle_timeout);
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
  stream_.expires_after(dispatcher_.settings().idle_timeout);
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

  Destination destination = dispatcher_.DestinationOf(*request_);
  if (destination.redirect) {
    DebugPrint("redirecting request " + std::to_string(destination.redirect->status) + ": " +
               destination.redirect->new_path + " --> " + destination.redirect->target);
    Answer redirect = RedirectAnswer(*destination.redirect);
    return WriteAnswer(redirect);
  }
  chain_ = destination.chain;
  context_ = std::make_unique<RequestContext>(
      *request_, *destination.chain, std::move(destination.params), destination.preset_status);
  context_->UseAnswerRoom(&server_.answers());
  context_->NoteRoute(destination.route);
  stream_.expires_never();
  if (destination.kind == ChainKind::kNotFound) {
    dispatcher_.RunChain(*context_, ChainKind::kNotFound);
    return WriteAnswer(context_->answer());
  }
  if (server_.AnswersOverLimit()) return AnswerBusy();
  if (destination.blocking) return Queue();
  RunHandler();
}

// Coroutine handlers run here, on this connection's loop. Binding a body or checking an id waits
// for nothing; a bounded number of handlers at once may go on to wait on the database or on
// password work (TakePlace), the others wait in line, within the line's length and time limits.
void Session::RunHandler() {
  context_->UsePlaces(this);
  auto self = shared_from_this();
  Spawn(dispatcher_.RunChainAsync(*context_, ChainKind::kRoute), [self](std::exception_ptr) {
    self->LeavePlace();
    self->WriteAnswer(self->context_->answer());
  });
}

struct Session::PlaceWait {
  Session& session;
  bool await_ready() { return session.AskForPlace(); }
  void await_suspend(std::coroutine_handle<> handler) { session.place_waiter_ = handler; }
  bool await_resume() const { return session.holds_place_; }
};

Task<bool> Session::TakePlace() {
  if (holds_place_) co_return true;
  co_return co_await PlaceWait{*this};
}

// A place handed over later comes through the loop, so it never finds the handler still on its
// way to suspending.
bool Session::AskForPlace() {
  auto self = shared_from_this();
  const Admission::Entry entry = server_.admission().Enter(
      [self] { net::post(self->stream_.get_executor(), [self] { self->OnPlace(true); }); });
  switch (entry.outcome) {
    case Admission::Outcome::kRefused:
      return true;
    case Admission::Outcome::kEntered:
      holds_place_ = true;
      return true;
    case Admission::Outcome::kWaiting:
      break;
  }
  queue_timer_.expires_after(dispatcher_.settings().queue_timeout);
  queue_timer_.async_wait([self, ticket = entry.ticket](const ErrorCode& ec) {
    if (!ec && self->server_.admission().Withdraw(ticket)) self->OnPlace(false);
  });
  return false;
}

void Session::OnPlace(bool granted) {
  if (granted) queue_timer_.cancel();
  holds_place_ = granted;
  std::exchange(place_waiter_, {}).resume();
}

void Session::LeavePlace() {
  if (!holds_place_) return;
  holds_place_ = false;
  server_.admission().Leave();
}

// Plain handlers may block (on sleeps, files, other services): they run on the handler threads,
// not here. A request that finds none free waits in line, within the line's length and time limits.
void Session::Queue() {
  auto self = shared_from_this();
  const auto ticket = server_.handlers().Submit([self] {
    self->dispatcher_.RunChain(*self->context_, ChainKind::kRoute);
    net::post(self->stream_.get_executor(),
              [self] { self->WriteAnswer(self->context_->answer()); });
  });
  if (!ticket) return AnswerBusy();
  queue_timer_.expires_after(dispatcher_.settings().queue_timeout);
  queue_timer_.async_wait([self, ticket = *ticket](const ErrorCode& ec) {
    if (!ec && self->server_.handlers().Withdraw(ticket)) self->AnswerBusy();
  });
}

void Session::AnswerBusy() {
  busy_chain_ = *chain_;
  busy_chain_.back() = RespondBusy;
  context_ = std::make_unique<RequestContext>(*request_, busy_chain_, PathParams{}, 200);
  dispatcher_.RunChain(*context_, ChainKind::kRoute);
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
  stream_.expires_never();
  ErrorCode ec;
  if (WriteNow(ec) || ec) {
    return net::post(stream_.get_executor(),
                     [self = shared_from_this(), then, ec] { ((*self).*then)(ec); });
  }
  write_stalled_ = false;
  WatchWrite(++write_round_, Delivered());
  WriteOut(then);
}

// Most answers fit in the socket's send buffer: they go at once, with no wait and no watch. True
// when all of it went; `ec` tells a failure other than a full buffer.
bool Session::WriteNow(ErrorCode& ec) {
  auto& socket = stream_.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);  // for this call; waits are async
  if (ec) return false;
  const std::array<net::const_buffer, 2> all{net::buffer(out_), net::buffer(body_)};
  out_sent_ = socket.write_some(all, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  return !ec && out_sent_ == out_.size() + body_.size();
}

// Writes the head (out_) and then the body (body_) from out_sent_ on, then calls `then`. The
// time limit is one of inactivity: the write fails only when the client took no byte of it for
// IDLE_TIMEOUT_MS, so a slow reader gets the whole answer while one that stopped reading is cut
// off.
void Session::WriteOut(void (Session::*then)(const ErrorCode&)) {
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
  write_timer_.expires_after(dispatcher_.settings().idle_timeout);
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
    dispatcher_.LogAccess(*context_);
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
  out_ = SerializeAnswer(dispatcher_.RefusalAnswer(ReadableHead(), status, text),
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

}  // namespace api::http::serving
