// Threads for password hashing, apart from the I/O threads and below them in priority, with a
// bounded line of work in front of them. Thread safety: Submit may be called from any thread;
// mu_ guards the line and the counts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace api::password {

class Workers {
 public:
  // `threads` run work, oldest first, each at nice value `nice`; at most `max_waiting` items
  // wait beyond the idle threads.
  Workers(size_t threads, size_t max_waiting, int nice);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Accepts `work`, or refuses it (false) when the line is full.
  bool Submit(std::function<void()> work);

 private:
  void Work(int nice);

  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  size_t idle_;                                // guarded by mu_; threads waiting for work
  bool stopping_ = false;                      // guarded by mu_
  std::vector<std::thread> threads_;  // set in the constructor, joined in the destructor
};

}  // namespace api::password
