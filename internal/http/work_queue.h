// Blocking work on a fixed set of threads, with a bounded line of work waiting for a free one.
// Thread safety: every member function may be called from any thread; mu_ guards the line and
// the counts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace api::http {

class WorkQueue {
 public:
  using Ticket = uint64_t;

  // `threads` run work, oldest first; at most `max_waiting` items wait beyond the idle threads.
  WorkQueue(size_t threads, size_t max_waiting);
  // Runs what was already accepted, then joins the threads.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Accepts `work`, or refuses it (nullopt, `work` dropped) when the line is full.
  std::optional<Ticket> Submit(std::function<void()> work);

  // Takes back work that has not started; false when a thread has already taken it.
  bool Withdraw(Ticket ticket);

  // Work running or waiting.
  size_t BusyCount();
  // Work waiting for a free thread.
  size_t Waiting();

 private:
  void Work();

  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable arrived_;
  // Guarded by mu_. Tickets grow, so the first is the oldest.
  std::map<Ticket, std::function<void()>> waiting_;
  Ticket next_ticket_ = 0;  // guarded by mu_
  size_t idle_;             // guarded by mu_; threads not running work
  size_t running_ = 0;      // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::vector<std::thread> threads_;  // set in the constructor, joined in the destructor
};

}  // namespace api::http
