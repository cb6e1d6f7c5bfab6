// The server behind Serve(): its event loops and their threads, the listening socket, the open
// connections and the room for unwritten answers. Its work is spread over
// server.cpp (set-up, the loops, the connection list), acceptor.cpp (listening and accepting)
// and shutdown.cpp (signals and the grace period). Engine-private: includes Boost.Asio; only the
// server's .cpp files include it.
//
// Thread safety: Session calls (Add, Remove, HoldAnswer, ReleaseAnswer,
// Stopping, the accessors) come from any thread: the I/O threads, the main thread.
// sessions_mu_ guards sessions_ and peak_sessions_; the flags and the answer counts are atomics.
// Accepting, the signals, the grace period and a put-off memory trim
// run on the control_ strand, which alone touches acceptor_, accept_retry_, signals_, grace_,
// trim_later_, next_loop_ and cut_short_ (Listen starts accepting before Run starts any thread;
// Run reads cut_short_ after joining them). loops_, io_threads_ and keep_running_ are set before
// the I/O threads start and only read while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/error.h"
#include "internal/http/answer_room.h"
#include "internal/http/dispatcher.h"
#include "internal/http/engine_net.h"
#include "internal/loop/asio_loop.h"
#include "internal/metrics/metrics.h"

namespace api::http::serving {

class Session;

class Server {
 public:
  explicit Server(const Dispatcher& dispatcher);

  // Opens the listening socket and starts accepting (acceptor.cpp).
  Status Listen(std::string_view address, uint16_t port);
  // Serves until SIGTERM or SIGINT, then until the connections have ended or the grace period
  // is over. Ends the process when handlers are still running at that point.
  void Run();

  const Dispatcher& dispatcher() const { return dispatcher_; }
  bool Stopping() const { return stopping_; }

  void Add(const std::shared_ptr<Session>& session);
  void Remove(const Session* session);

  // Bytes of answers built and not yet written; past the limit, what a list would add beyond
  // a small answer is refused (busy).
  AnswerRoom& answers() { return answers_; }
  void HoldAnswer(size_t bytes) { answers_.Hold(bytes); }
  // Bytes of request bodies being received (MAX_PENDING_BODY_BYTES), counted like answers.
  AnswerRoom& bodies() { return bodies_; }
  void ReleaseAnswer(size_t bytes);
  // Gives freed memory back to the system, at most once per second.
  void TrimMemory();

 private:
  // acceptor.cpp
  Status Open(const tcp::endpoint& endpoint, ErrorCode& ec);
  void Accept();
  void OnAccept(const ErrorCode& ec, tcp::socket socket);
  void ResumeAccepting();
  // shutdown.cpp
  void AwaitSignal();
  void BeginShutdown();
  void CutShort();
  void StopWhenNoSessions();
  void StopLoops();
  // server.cpp
  void RunLoop(unsigned index);
  static std::vector<std::unique_ptr<loop::Loop>> MakeLoops(unsigned count);

  const Dispatcher& dispatcher_;
  unsigned io_threads_;
  std::mutex sessions_mu_;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions_;  // guarded by sessions_mu_
  size_t peak_sessions_ = 0;  // guarded by sessions_mu_; most open since the last mass close
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  // At MAX_CONNECTIONS open connections no more are accepted: new ones wait in the backlog.
  std::atomic<bool> accept_paused_{false};
  AnswerRoom answers_;
  AnswerRoom bodies_;
  std::atomic<int64_t> last_trim_{0};  // steady-clock ticks
  std::atomic<bool> trim_deferred_{false};  // trim_later_ is set
  bool cut_short_ = false;
  // One event loop per I/O thread: a connection's reading, its handler, its database statements
  // and its answer all run on the loop it was accepted onto. After sessions_: sessions that a
  // loop still holds at its destruction leave that list as they go.
  std::vector<std::unique_ptr<loop::Loop>> loops_;
  unsigned next_loop_ = 0;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running_;
  // Accepting, the signals and the grace period take turns here.
  net::strand<net::io_context::executor_type> control_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_retry_;
  net::signal_set signals_;
  net::steady_timer grace_;
  net::steady_timer trim_later_;  // a trim put off by the interval between trims
};

}  // namespace api::http::serving
