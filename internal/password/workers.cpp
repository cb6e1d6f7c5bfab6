/*
 * Runs submitted work on a fixed set of threads: Submit queues under mu_, Serve takes the oldest
 * item and runs it unlocked, and the destructor drains the line before joining.
 */
#include "internal/password/workers.h"

#include <sys/resource.h>
#include <unistd.h>

namespace api::password {

Workers::Workers(size_t threads, size_t max_waiting, std::chrono::milliseconds max_wait, int nice)
    : max_waiting_(max_waiting), max_wait_(max_wait), idle_(threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, nice] { Serve(nice); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  arrived_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool Workers::Submit(Work work) {
  {
    std::lock_guard lock(mu_);
    // With 2 threads and max_waiting_ 3, five items fit while both are idle, three once both are
    // busy.
    if (waiting_.size() >= idle_ + max_waiting_) return false;
    waiting_.push_back(Item{std::move(work), std::chrono::steady_clock::now()});
  }
  arrived_.notify_one();
  return true;
}

void Workers::Serve(int nice) {
  // Linux keeps a nice value per thread: this one alone yields to the I/O threads.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
  std::unique_lock lock(mu_);
  while (true) {
    arrived_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    // Leaves only on an empty line, so accepted work still runs after stopping_ is set.
    if (waiting_.empty()) return;
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    --idle_;
    lock.unlock();
    const bool in_time = max_wait_.count() == 0 ||
                         std::chrono::steady_clock::now() - item.since <= max_wait_;
    item.work(in_time);
    // Destroys the work's captures before mu_ is taken again.
    item.work = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace api::password
