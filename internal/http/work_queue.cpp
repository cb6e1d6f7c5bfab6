#include "internal/http/work_queue.h"

#include <exception>
#include <string>

#include "internal/console/console.h"

namespace api::http {
namespace {

// Work reports its own faults; one that escapes anyway must not end the process.
void RunQuietly(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    WriteStderr(std::string("[api] [ERROR] fault on a handler thread: ") + e.what() + "\n");
  } catch (...) {
    WriteStderr("[api] [ERROR] fault on a handler thread\n");
  }
  work = nullptr;
}

}  // namespace

// Threads count as idle from the start, not only once they reach their first wait.
WorkQueue::WorkQueue(size_t threads, size_t max_waiting)
    : max_waiting_(max_waiting), idle_(threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  arrived_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Idle threads count as room: work handed to them does not wait long.
std::optional<WorkQueue::Ticket> WorkQueue::Submit(std::function<void()> work) {
  Ticket ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= idle_ + max_waiting_) return std::nullopt;
    ticket = next_ticket_++;
    waiting_.emplace_hint(waiting_.end(), ticket, std::move(work));
  }
  arrived_.notify_one();
  return ticket;
}

bool WorkQueue::Withdraw(Ticket ticket) {
  std::function<void()> dropped;  // destroyed once the lock is let go
  std::lock_guard lock(mu_);
  const auto it = waiting_.find(ticket);
  if (it == waiting_.end()) return false;
  dropped = std::move(it->second);
  waiting_.erase(it);
  return true;
}

size_t WorkQueue::BusyCount() {
  std::lock_guard lock(mu_);
  return waiting_.size() + running_;
}

size_t WorkQueue::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void WorkQueue::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    arrived_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing is left to run
    std::function<void()> work = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    --idle_;
    ++running_;
    lock.unlock();
    RunQuietly(work);
    lock.lock();
    --running_;
    ++idle_;
  }
}

}  // namespace api::http
