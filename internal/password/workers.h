// Threads for password hashing, apart from the I/O threads and below them in priority, with a
// line of work in front of them bounded in length and in time. Thread safety: Submit may be called from any thread;
// mu_ guards the line and the counts.
#pragma once

#include <chrono>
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
  // wait beyond the idle threads, each for `max_wait` at most (zero: no bound).
  Workers(size_t threads, size_t max_waiting, std::chrono::milliseconds max_wait, int nice);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Accepts `work`, or refuses it (false) when the line is full. Accepted work runs on a thread
  // with `in_time` false when it waited longer than max_wait: it should then give up at once.
  using Work = std::function<void(bool in_time)>;
  bool Submit(Work work);

 private:
  struct Item {
    Work work;
    std::chrono::steady_clock::time_point since;
  };
  void Serve(int nice);

  const size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Item> waiting_;                   // guarded by mu_
  size_t idle_;                                // guarded by mu_; threads waiting for work
  bool stopping_ = false;                      // guarded by mu_
  std::vector<std::thread> threads_;  // set in the constructor, joined in the destructor
};

}  // namespace api::password
