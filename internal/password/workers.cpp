#include "internal/password/workers.h"

#include <sys/resource.h>
#include <unistd.h>

namespace api::password {

Workers::Workers(size_t threads, size_t max_waiting, int nice)
    : max_waiting_(max_waiting), idle_(threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, nice] { Work(nice); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  arrived_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool Workers::Submit(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= idle_ + max_waiting_) return false;
    waiting_.push_back(std::move(work));
  }
  arrived_.notify_one();
  return true;
}

void Workers::Work(int nice) {
  // Linux keeps a nice value per thread: this one alone yields to the I/O threads.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
  std::unique_lock lock(mu_);
  while (true) {
    arrived_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    std::function<void()> work = std::move(waiting_.front());
    waiting_.pop_front();
    --idle_;
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace api::password
