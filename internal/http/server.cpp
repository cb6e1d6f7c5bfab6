#include "internal/http/server.h"

#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/console/console.h"
#include "internal/http/descriptor_limit.h"
#include "internal/http/server_internal.h"
#include "internal/http/session.h"

namespace api::http {

unsigned IoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

namespace serving {
namespace {

// Freed memory is given back to the system, at most once per kTrimInterval, after an answer at
// least this large, and when the open connections fall below half of their peak of at least
// kManyConnections.
constexpr size_t kLargeAnswer = 1 << 20;
constexpr size_t kManyConnections = 512;
constexpr auto kTrimInterval = std::chrono::seconds(1);
// Allocations this large are mapped on their own and unmapped when freed.
constexpr int kMapThreshold = 1 << 20;
// Free memory at the top of a heap is given back to the system on its own only past this. With
// glibc's 128 KiB, freeing each answer of a few hundred KiB gave its pages back, and the next
// answer faulted them in again (a 1,000-row list: about a third of the service's time).
// Everything free still goes back with malloc_trim above.
constexpr int kTrimThreshold = 8 << 20;

}  // namespace

Server::Server(const Dispatcher& dispatcher)
    : dispatcher_(dispatcher),
      io_threads_(http::IoThreads()),
      answers_(dispatcher.settings().max_pending_answer_bytes),
      bodies_(dispatcher.settings().max_pending_body_bytes),
      loops_(MakeLoops(io_threads_)),
      control_(net::make_strand(loops_[0]->io)),
      acceptor_(control_),
      accept_retry_(control_),
      signals_(control_, SIGTERM, SIGINT),
      grace_(control_),
      trim_later_(control_) {}

void Server::Add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessions_mu_);
  sessions_.emplace(session.get(), session);
  peak_sessions_ = std::max(peak_sessions_, sessions_.size());
}

void Server::Remove(const Session* session) {
  bool mass_close = false;
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.erase(session);
    if (sessions_.empty() && stopping_ && !finished_) StopLoops();
    if (accept_paused_ && sessions_.size() < dispatcher_.settings().max_connections &&
        !finished_) {
      net::post(control_, [this] { ResumeAccepting(); });
    }
    if (peak_sessions_ >= kManyConnections && sessions_.size() * 2 < peak_sessions_) {
      peak_sessions_ = sessions_.size();
      mass_close = true;
    }
  }
  if (mass_close) TrimMemory();
}

void Server::ReleaseAnswer(size_t bytes) {
  answers_.Release(bytes);
  if (bytes >= kLargeAnswer) TrimMemory();
}

// A trim asked for within kTrimInterval of the last one is done once that interval is over, so
// the memory of the last connections of a mass close is given back too.
void Server::TrimMemory() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_trim_;
  if (now - last >= std::chrono::steady_clock::duration(kTrimInterval).count()) {
    if (last_trim_.compare_exchange_strong(last, now)) ::malloc_trim(0);
    return;
  }
  if (trim_deferred_.exchange(true)) return;
  net::post(control_, [this] {
    trim_later_.expires_after(kTrimInterval);
    trim_later_.async_wait([this](const ErrorCode& ec) {
      trim_deferred_ = false;
      if (ec) return;
      last_trim_ = std::chrono::steady_clock::now().time_since_epoch().count();
      ::malloc_trim(0);
    });
  });
}

std::vector<std::unique_ptr<loop::Loop>> Server::MakeLoops(unsigned count) {
  std::vector<std::unique_ptr<loop::Loop>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<loop::Loop>());
  return loops;
}

// A fault that escapes a completion handler is reported and serving goes on.
void Server::RunLoop(unsigned index) {
  loop::Scope scope(loops_[index].get());
  while (true) {
    try {
      loops_[index]->io.run();
      return;
    } catch (const std::exception& e) {
      PrintFault(std::string("fault on an I/O thread: ") + e.what());
    } catch (...) {
      PrintFault("fault on an I/O thread");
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
  size_t unfinished = 0;
  {
    std::lock_guard lock(sessions_mu_);
    unfinished = sessions_.size();
  }
  if (cut_short_) {
    DebugPrint("shutdown cut short: " + std::to_string(unfinished) + " request(s) left unanswered");
  }
  // Those handlers still use the routes and their connections: end the process under them
  // rather than unwind it.
  if (unfinished > 0) std::quick_exit(0);
}

}  // namespace serving

Status Serve(const Dispatcher& dispatcher, std::string_view address, uint16_t port) {
  RaiseDescriptorLimit();
  // Large answers are mapped on their own and unmapped when freed, rather than kept in the heap.
  ::mallopt(M_MMAP_THRESHOLD, serving::kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, serving::kTrimThreshold);
  StartConsoleWriter();
  serving::Server server(dispatcher);
  if (auto listening = server.Listen(address, port); !listening) return listening;
  server.Run();
  return Ok();
}

}  // namespace api::http
