// The event loop of an I/O thread, seen from code that must not see the networking library:
// which loop runs this thread, handing work to a loop from any thread, objects that live as long
// as a loop, and a loop on a thread of its own for callers outside the I/O threads.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/task.h"

namespace api::loop {

// One per I/O thread; its networking side is in internal/loop/asio_loop.h.
class Loop;

// The loop that runs on this thread; nullptr on other threads.
Loop* Current();

// Runs `work` on `loop`'s thread soon. Callable from any thread.
void Post(Loop& loop, std::function<void()> work);

// The slot of `loop` named by `key`: empty until filled, and emptied (its object destroyed, on
// the loop's thread) when the loop ends, before the loop's networking side goes. Lets a layer keep
// one object per loop (a database pool's sessions) without a global table.
// REQUIRES: called on `loop`'s thread.
std::shared_ptr<void>& Slot(Loop& loop, const void* key);

// Runs `task` to its end on a loop of its own on this thread, for callers outside the I/O threads
// (tests, tools). The task may wait on sockets and timers as it would on an I/O thread.
void RunToEnd(Task<void> task);
// Runs the tasks side by side on one such loop, until each has ended.
void RunAllToEnd(std::vector<Task<void>> tasks);

template <class T>
T Await(Task<T> task) {
  std::optional<T> out;
  RunToEnd([](Task<T> t, std::optional<T>& result) -> Task<void> {
    result.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

inline void Await(Task<void> task) { RunToEnd(std::move(task)); }

// A loop running on a thread of its own until this object goes; what it keeps in its slots lives
// as long (a database pool's sessions, for one). Thread safety: Run may be called from any
// thread but the loop's own.
class Thread {
 public:
  Thread();
  ~Thread();  // ends the loop (tasks still suspended on it are dropped) and joins the thread
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  Loop& loop() { return *loop_; }

  // Starts `task` on the loop and blocks until it ends, giving its value (or its fault).
  template <class T>
  T Run(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    Start([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    }(std::move(task), done), [done](std::exception_ptr fault) {
      if (fault) done->set_exception(fault);
    });
    return result.get();
  }

 private:
  void Start(Task<void> task, std::function<void(std::exception_ptr)> on_fault);

  std::unique_ptr<Loop> loop_;
  std::shared_ptr<void> guard_;  // keeps the loop running while it is held
  std::thread thread_;
};

}  // namespace api::loop
