#include "internal/http/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "internal/common/task.h"
#include "internal/console/console.h"
#include "internal/http/client_address.h"
#include "internal/http/framing.h"
#include "internal/http/header_name.h"
#include "internal/http/request_id.h"
#include "internal/http/server_internal.h"
#include "internal/http/wire.h"

namespace api::http::serving {
namespace {

constexpr size_t kFirstReadSize = 4096;
constexpr size_t kBodyReadSize = 16 * 1024;
constexpr size_t kDrainSize = 4096;
// The first bytes of every body are counted without a limit, so small requests are always read.
constexpr size_t kSmallBody = 16 * 1024;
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

// An asynchronous operation's failure lands in `ec` rather than being thrown.
auto Into(ErrorCode& ec) { return net::redirect_error(net::use_awaitable, ec); }

}  // namespace

Session::Session(tcp::socket&& socket, Server& server)
    : stream_(std::move(socket)),
      write_timer_(stream_.get_executor()),
      server_(server),
      dispatcher_(server.dispatcher()) {
  peer_ = PeerAddress(stream_.socket());
}

Session::~Session() {
  server_.ReleaseAnswer(held_);
  server_.bodies().Release(body_held_);
  server_.Remove(this);
}

void Session::Start() {
  server_.Add(shared_from_this());
  net::co_spawn(stream_.get_executor(), Run(shared_from_this()), net::detached);
}

void Session::EndWhenIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->waiting_) self->stream_.cancel();  // the wait ends with an error: the end
  });
}

// `self` keeps the session alive as long as its coroutine runs.
net::awaitable<void> Session::Run([[maybe_unused]] std::shared_ptr<Session> self) {
  try {
    Next next = Next::kRequest;
    while (next == Next::kRequest) next = co_await ServeOne();
    if (next == Next::kLinger) co_await Linger();
  } catch (const std::exception& e) {
    PrintFault(std::string("fault in a connection: ") + e.what());
  }
  Close();
}

// One request and its answer. Once a shutdown has begun, no new request is read.
net::awaitable<Session::Next> Session::ServeOne() {
  if (server_.Stopping()) co_return Next::kLinger;
  parser_.emplace(dispatcher_.settings().max_body_bytes);
  close_after_ = false;
  if (!co_await AwaitRequest()) co_return Next::kClose;
  const ReadOutcome read = co_await ReadRequest();
  if (read.refusal) co_return co_await Refuse(*read.refusal);
  if (read.gone) co_return Next::kClose;

  Answer redirect;
  Answer& answer = *co_await Dispatch(redirect, read.no_room);
  const ErrorCode ec = co_await WriteAnswer(answer);
  // The access line comes after the write so that a failed write shows under it.
  if (context_) {
    if (ec) context_->AttachError("cannot write the answer: " + SystemText(ec));
    context_->access().bytes_sent = out_sent_;
    dispatcher_.LogAccess(*context_);
  }
  GiveBackBuffers();
  if (ec) co_return Next::kClose;
  co_return keep_alive_ ? Next::kRequest : Next::kLinger;
}

// A new connection has the header time limit from its start; a kept-alive one may stay idle
// until the next request's first bytes, and the header time limit starts then.
net::awaitable<bool> Session::AwaitRequest() {
  const Settings& settings = dispatcher_.settings();
  if (buffer_.size() > 0) {
    stream_.expires_after(settings.header_timeout);
    co_return true;
  }
  stream_.expires_after(first_request_ ? settings.header_timeout : settings.idle_timeout);
  waiting_ = true;
  ErrorCode ec;
  const size_t n = co_await stream_.async_read_some(buffer_.prepare(kFirstReadSize), Into(ec));
  waiting_ = false;
  if (ec) co_return false;
  buffer_.commit(n);
  if (!first_request_) stream_.expires_after(settings.header_timeout);
  co_return true;
}

namespace {

ReadOutcome Refused(int status, std::string text) {
  return {.gone = false, .refusal = Refusal{status, std::move(text)}};
}

ReadOutcome Gone() { return {.gone = true, .refusal = std::nullopt}; }

// How a read that failed with `ec` ends; `head` tells the head's read from the body's.
ReadOutcome Failed(const ErrorCode& ec, bool head) {
  if (head && ec == bhttp::error::header_limit) return Refused(431, "the request head is too large");
  if (ec == bhttp::error::body_limit) return Refused(413, "the request body is too large");
  if (PeerWentAway(ec) || !IsParseError(ec)) return Gone();
  return Refused(400, std::string(head ? "malformed request (" : "malformed request body (") +
                          ec.message() + ")");
}

}  // namespace

net::awaitable<ReadOutcome> Session::ReadRequest() {
  first_request_ = false;
  SkipOneEmptyLine();
  ErrorCode ec;
  co_await bhttp::async_read_header(stream_, buffer_, *parser_, Into(ec));
  if (ec) co_return Failed(ec, true);
  if (auto refusal = Check(parser_->get())) co_return Refused(refusal->status, refusal->text);
  const FramingVerdict framing = parser_->CheckHeadFraming();
  if (framing.refusal) co_return Refused(framing.refusal->status, framing.refusal->text);
  close_after_ = framing.close_after;
  if (parser_->is_done()) co_return ReadOutcome{};
  // An HTTP/1.0 client knows no interim answers: its expectation is ignored.
  if (parser_->get().version() >= 11 &&
      EqualsIgnoreCase(parser_->get()[bhttp::field::expect], "100-continue")) {
    stream_.expires_after(dispatcher_.settings().idle_timeout);
    co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), Into(ec));
    if (ec) co_return Gone();
  }
  co_return co_await ReadBody();
}

// One empty line before a request line is ignored; a second is a malformed request.
void Session::SkipOneEmptyLine() {
  const auto bytes = buffer_.cdata();
  const std::string_view start(static_cast<const char*>(bytes.data()),
                               std::min<size_t>(bytes.size(), 2));
  if (start == "\r\n") buffer_.consume(2);
}

std::optional<Refusal> Session::Check(const bhttp::request<bhttp::string_body>& message) {
  const size_t hosts = CountHeader(message, bhttp::field::host);
  if (hosts > 1) return Refusal{400, "more than one Host header"};
  if (hosts == 0 && message.version() == 11) return Refusal{400, "missing Host header"};
  const auto expect = message.find(bhttp::field::expect);
  if (expect != message.end() && !EqualsIgnoreCase(expect->value(), "100-continue")) {
    return Refusal{417, "unsupported expectation"};
  }
  const std::string_view target(message.target().data(), message.target().size());
  auto parts = SplitTarget(target);
  if (!parts) return Refusal{400, parts.error().text};
  auto path = DecodePath(parts->raw_path);
  if (!path) return Refusal{400, path.error().text};
  return std::nullopt;
}

// The whole body must arrive within IDLE_TIMEOUT_MS. What has arrived is parsed before each
// read; between reads the bytes waiting for the end of a chunk line or of the trailer are
// checked, so that neither is waited on without bound.
net::awaitable<ReadOutcome> Session::ReadBody() {
  stream_.expires_after(dispatcher_.settings().idle_timeout);
  while (true) {
    const ParseProgress progress = ParseBuffered(*parser_, buffer_);
    if (progress.error) co_return Failed(progress.error, false);
    if (progress.refusal) co_return Refused(progress.refusal->status, progress.refusal->text);
    if (!CountBody()) {
      co_return ReadOutcome{.gone = false, .refusal = std::nullopt, .no_room = true};
    }
    if (progress.done) co_return ReadOutcome{};
    ErrorCode ec;
    const size_t n = co_await stream_.async_read_some(buffer_.prepare(kBodyReadSize), Into(ec));
    if (ec) co_return Gone();
    buffer_.commit(n);
  }
}

bool Session::CountBody() {
  const size_t capacity = parser_->get().body().capacity();
  if (capacity <= body_held_) return true;
  const size_t more = capacity - body_held_;
  if (capacity <= kSmallBody) {
    server_.bodies().Hold(more);
  } else if (!server_.bodies().TryHold(more)) {
    return false;
  }
  body_held_ = capacity;
  return true;
}

void Session::ReleaseBody() {
  server_.bodies().Release(body_held_);
  body_held_ = 0;
}

void Session::TakeRequest() {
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
  request->client =
      ClientAddress(peer_, request->Header("X-Forwarded-For"), request->Header("X-Real-IP"),
                    dispatcher_.settings().trusted_proxies);
  request->id = RequestIdFor(request->Header(kRequestIdHeader));
  request_ = std::move(request);
}

net::awaitable<Answer*> Session::Dispatch(Answer& redirect, bool no_room) {
  TakeRequest();
  if (no_room) {
    keep_alive_ = false;  // the rest of the body is not read
    std::string().swap(request_->body);
    ReleaseBody();
  }
  Destination destination =
      no_room ? dispatcher_.BusyDestination(*request_) : dispatcher_.DestinationOf(*request_);
  if (destination.redirect) {
    DebugPrint("redirecting request " + std::to_string(destination.redirect->status) + ": " +
               destination.redirect->sent_path + " --> " + destination.redirect->location);
    redirect = RedirectAnswer(*destination.redirect, request_->id);
    co_return &redirect;
  }
  context_ = std::make_unique<RequestContext>(
      *request_, *destination.chain, std::move(destination.params), destination.preset_status);
  context_->UseAnswerRoom(&server_.answers());
  context_->NoteRoute(destination.route);
  stream_.expires_never();
  if (no_room) {
    dispatcher_.RunChain(*context_, ChainKind::kRoute);  // the busy chain never waits
  } else if (destination.kind == ChainKind::kNotFound) {
    dispatcher_.RunChain(*context_, ChainKind::kNotFound);
  } else {
    co_await RunHandler();
  }
  co_return &context_->answer();
}

// The route's chain runs here, on this connection's loop, as a coroutine of its own that the
// session waits for.
net::awaitable<void> Session::RunHandler() {
  const auto executor = stream_.get_executor();
  co_await net::async_initiate<const net::use_awaitable_t<>, void()>(
      [this, executor](auto resume) {
        Spawn(dispatcher_.RunChainAsync(*context_, ChainKind::kRoute),
              [executor, resume = std::move(resume)](std::exception_ptr) mutable {
                // The chain may end inside this call: the session resumes from the loop.
                net::post(executor, std::move(resume));
              });
      },
      net::use_awaitable);
}

// Once a shutdown has begun, every answer closes its connection.
// The head is written out here; the body goes out from the answer's own text, taken over rather
// than copied. A failure's body stays with the answer too, for the operator's failure line. A
// successful answer that offered compression and is past the threshold goes out coded, chunked.
net::awaitable<ErrorCode> Session::WriteAnswer(Answer& answer) {
  if (context_) context_->ReleaseAnswerRoom();  // the answer counts itself from here on
  if (server_.Stopping()) keep_alive_ = false;
  coder_.reset();
  if (answer.coding_offered && (answer.status == 200 || answer.status == 304)) {
    const std::string_view vary = answer.Header("Vary");
    answer.SetHeader("Vary", vary.empty() ? std::string("Accept-Encoding")
                                          : std::string(vary) + ", Accept-Encoding");
  }
  if (answer.coding != Coding::kIdentity && answer.status == 200 &&
      answer.body.size() >= dispatcher_.settings().compress_min_bytes) {
    coder_ = NewCompressor(answer.coding);
  }
  const bool coded = coder_ != nullptr;
  if (coded) answer.SetHeader("Content-Encoding", CodingName(answer.coding));
  const WireOptions options{request_->version, keep_alive_, request_->method == "HEAD", coded};
  out_ = SerializeHead(answer, options);
  body_.clear();
  if (BodyFollows(answer, options)) {
    body_ = answer.status >= 500 ? answer.body : std::move(answer.body);
  } else {
    coder_.reset();
  }
  co_return co_await Write();
}

// An answer from the engine itself; the rest of the request is not read, so the connection ends.
net::awaitable<Session::Next> Session::Refuse(const Refusal& refusal) {
  out_ = SerializeAnswer(dispatcher_.RefusalAnswer(ReadableHead(), refusal.status, refusal.text),
                         WireOptions{.version = 11, .keep_alive = false, .head_request = false});
  body_.clear();
  coder_.reset();
  const ErrorCode ec = co_await Write();
  co_return ec ? Next::kClose : Next::kLinger;
}

// Writes the head (out_) and then the body (body_). The time limit is one of inactivity: the
// write fails only when the client took no byte of it for IDLE_TIMEOUT_MS, so a slow reader gets
// the whole answer while one that stopped reading is cut off.
net::awaitable<ErrorCode> Session::Write() {
  out_sent_ = 0;
  piece_start_ = 0;
  held_ = out_.size() + body_.size();
  server_.HoldAnswer(held_);
  stream_.expires_never();
  if (coder_) co_return co_await SendCoded();
  co_return co_await Send();
}

net::awaitable<ErrorCode> Session::Send() {
  ErrorCode ec;
  if (WriteNow(ec) || ec) co_return ec;
  write_stalled_ = false;
  WatchWrite(++write_round_, Delivered());
  while (!ec && Unwritten() > 0) {
    out_sent_ += co_await stream_.async_write_some(Unsent(), Into(ec));
  }
  ++write_round_;
  write_timer_.cancel();
  if (write_stalled_) ec = beast::error::timeout;
  co_return ec;
}

// The body is coded a piece at a time, each piece written before the next is coded, so that the
// coded answer is never held whole and a long one lets the loop's other connections in between
// its pieces. out_ holds one piece (the first with the head) and counts against the room for
// answers beside the plain body.
net::awaitable<ErrorCode> Session::SendCoded() {
  constexpr size_t kPlainStep = 64 * 1024;
  constexpr size_t kPieceSize = 32 * 1024;
  const std::string_view plain = body_;
  std::string coded;
  size_t at = 0;
  bool finished = false;
  server_.HoldAnswer(kPlainStep);  // about the most a piece holds
  held_ += kPlainStep;
  while (true) {
    while (!finished && out_.size() < kPieceSize) {
      coded.clear();
      const std::string_view step = plain.substr(at, kPlainStep);
      at += step.size();
      finished = at == plain.size();
      coder_->Add(step, coded);
      if (finished) coder_->Finish(coded);
      if (!coded.empty()) out_.append(fmt::format("{:x}\r\n", coded.size())).append(coded).append("\r\n");
      if (finished) out_.append("0\r\n\r\n");
    }
    piece_start_ = out_sent_;
    const ErrorCode ec = co_await Send();
    if (ec || finished) co_return ec;
    out_.clear();
    co_await net::post(stream_.get_executor(), net::use_awaitable);
  }
}

// Most answers fit in the socket's send buffer: they go at once, with no wait and no watch. True
// when all of it went; `ec` tells a failure other than a full buffer.
bool Session::WriteNow(ErrorCode& ec) {
  auto& socket = stream_.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);  // for this call; waits are async
  if (ec) return false;
  const size_t written = socket.write_some(Unsent(), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  if (!ec) out_sent_ += written;
  return !ec && Unwritten() == 0;
}

// Bytes of out_ and body_ not yet written (a coded body goes out through out_ alone).
size_t Session::Unwritten() const {
  const size_t total = out_.size() + (coder_ ? 0 : body_.size());
  return total - (out_sent_ - piece_start_);
}

// What is left of the head and the body (or of the coded piece), from out_sent_ on.
std::array<net::const_buffer, 2> Session::Unsent() const {
  const size_t sent = out_sent_ - piece_start_;
  if (coder_) return {net::buffer(out_.data() + sent, out_.size() - sent), net::const_buffer()};
  if (sent < out_.size()) {
    return {net::buffer(out_.data() + sent, out_.size() - sent), net::buffer(body_)};
  }
  const size_t from = sent - out_.size();
  return {net::buffer(body_.data() + from, body_.size() - from), net::const_buffer()};
}

// Cuts the write off (write_stalled_) when no byte of it left the send queue for IDLE_TIMEOUT_MS.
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

// An idle kept-alive connection holds no answer, request or large read buffer.
void Session::GiveBackBuffers() {
  context_.reset();
  request_.reset();
  parser_.reset();
  ReleaseBody();
  server_.ReleaseAnswer(held_);
  held_ = 0;
  std::string().swap(out_);
  std::string().swap(body_);  // a long list's text is not kept by an idle connection
  coder_.reset();
  out_sent_ = 0;
  piece_start_ = 0;
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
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
  keep(head.request_id, {message[kRequestIdHeader].data(), message[kRequestIdHeader].size()});
  return head;
}

// Ends our side, then reads and drops what the client still sends for a short while, so that
// closing with unread input does not reset the connection before the client read our answer.
// The while is counted from the start: a client that keeps sending does not extend it.
net::awaitable<void> Session::Linger() {
  ErrorCode ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  std::array<char, kDrainSize> drain;
  do {
    ec = {};
    co_await stream_.async_read_some(net::buffer(drain), Into(ec));
  } while (!ec);
}

void Session::Close() {
  ErrorCode ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace api::http::serving
