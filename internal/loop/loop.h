// The event loop of an I/O thread, seen from code that must not see the networking library:
// which loop runs this thread, and handing work to a loop from any thread.
#pragma once

#include <functional>
#include <optional>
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

}  // namespace api::loop
