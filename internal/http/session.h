// One client connection as one coroutine: wait for a request, read its head and body, have it
// answered, write the answer, and again while the connection stays open. Engine-private:
// includes Boost.Beast; only the server's .cpp files include it.
//
// Thread safety: a Session lives on the event loop it was accepted onto, and every member runs
// on that loop's one thread, except EndWhenIdle (any thread: it posts to the loop) and the
// destructor (whichever thread drops the last hold: it only gives back held_ and leaves the
// server's list). The route's handler is a coroutine on the same loop; what it waits on (the
// database pool, the password threads) bounds its own waits.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/coding.h"
#include "internal/http/dispatcher.h"
#include "internal/http/engine_net.h"
#include "internal/http/request_parser.h"

namespace api::http::serving {

class Server;

// How reading a request ended: complete, the peer gone, or refused by the engine.
struct ReadOutcome {
  bool gone = false;
  std::optional<Refusal> refusal;
  bool no_room = false;  // the body found no room (MAX_PENDING_BODY_BYTES): answered busy
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Server& server);
  ~Session();
  // Starts the connection's coroutine on its loop.
  void Start();
  // For a shutdown: ends the connection now when it waits for a request that has not begun;
  // any other ends after its current answer. Callable from any thread.
  void EndWhenIdle();

 private:
  // What follows an answer.
  enum class Next { kRequest, kLinger, kClose };

  net::awaitable<void> Run(std::shared_ptr<Session> self);
  net::awaitable<Next> ServeOne();
  // Waits for the first bytes of a request; false when the connection ended first.
  net::awaitable<bool> AwaitRequest();
  net::awaitable<ReadOutcome> ReadRequest();
  net::awaitable<ReadOutcome> ReadBody();
  // Engine-level checks of a request head; empty when it may go on.
  std::optional<Refusal> Check(const bhttp::request<bhttp::string_body>& message);
  void SkipOneEmptyLine();
  void TakeRequest();
  // Has the request answered: by its route's chain into context_, or by `redirect`. Gives the
  // answer to write.
  // `no_room`: the request's body found no room, and the busy chain answers it.
  net::awaitable<Answer*> Dispatch(Answer& redirect, bool no_room);
  // Counts the body's memory against the server's room for bodies; false when it found none.
  bool CountBody();
  void ReleaseBody();
  net::awaitable<void> RunHandler();
  net::awaitable<ErrorCode> WriteAnswer(Answer& answer);
  net::awaitable<Next> Refuse(const Refusal& refusal);
  net::awaitable<ErrorCode> Write();
  // Writes what is unsent of out_ and body_.
  net::awaitable<ErrorCode> Send();
  // Writes out_ (the head), then body_ coded by coder_, a piece at a time, chunked.
  net::awaitable<ErrorCode> SendCoded();
  bool WriteNow(ErrorCode& ec);
  size_t Unwritten() const;
  std::array<net::const_buffer, 2> Unsent() const;
  void WatchWrite(uint64_t round, int64_t delivered_before);
  int64_t Delivered();
  void GiveBackBuffers();
  // What can be read of the current request's head, for a refusal.
  RefusedHead ReadableHead();
  net::awaitable<void> Linger();
  void Close();

  beast::tcp_stream stream_;
  net::steady_timer write_timer_;  // checks that a write in progress moves
  bool write_stalled_ = false;
  uint64_t write_round_ = 0;  // which write write_timer_ watches
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Server& server_;
  const Dispatcher& dispatcher_;
  std::string peer_;
  bool first_request_ = true;
  bool keep_alive_ = true;
  bool close_after_ = false;  // the request's framing asks to end the connection after it
  bool waiting_ = false;      // for the first bytes of a request
  std::unique_ptr<Request> request_;
  std::unique_ptr<RequestContext> context_;
  std::string out_;
  size_t out_sent_ = 0;  // bytes of the answer written
  size_t piece_start_ = 0;  // of out_sent_, the bytes written before out_ began
  std::unique_ptr<Compressor> coder_;  // the body's coding, when it goes out coded
  size_t held_ = 0;      // bytes counted against the server's limit for answers not yet written
  size_t body_held_ = 0;  // bytes of the request body counted against the room for bodies
  std::string body_;     // the answer's body, taken over from the handler's answer
};

}  // namespace api::http::serving
