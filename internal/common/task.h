// A lazily started coroutine that yields one value of T (or nothing): handlers, middleware and
// store operations return it, and their callers co_await it. Awaiting a task starts it and
// resumes the awaiter when it ends (symmetric transfer: no stack growth between the two); a fault
// thrown inside reaches the awaiter at its co_await, as a call's would.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "internal/common/fatal.h"
#include "internal/common/frame_cache.h"

namespace api {

template <class T = void>
class Task;

namespace task_detail {

// Coroutine frames come from the per-thread frame cache.
struct CachedFrame {
  static void* operator new(size_t bytes) { return frame_cache::Allocate(bytes); }
  static void operator delete(void* frame, size_t bytes) noexcept {
    frame_cache::Free(frame, bytes);
  }
};

struct PromiseBase : CachedFrame {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr fault;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
      return done.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { fault = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T Take() {
    if (fault) std::rethrow_exception(fault);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void Take() {
    if (fault) std::rethrow_exception(fault);
  }
};

}  // namespace task_detail

template <class T>
class Task {
 public:
  using promise_type = task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool Valid() const { return static_cast<bool>(handle_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle task;
      bool await_ready() noexcept { return !task || task.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        task.promise().continuation = awaiting;
        return task;
      }
      T await_resume() { return task.promise().Take(); }
    };
    return Awaiter{handle_};
  }

  // Runs the task on this thread to its end and gives its value (or throws its fault). For
  // tasks that never wait on an event loop, like a chain of plain members; one that does wait
  // is a programming error and ends the process.
  T RunHere() {
    handle_.resume();
    if (!handle_.done()) {
      DieWith("a task waited outside an event loop");
    }
    return handle_.promise().Take();
  }

 private:
  Handle handle_;
};

namespace task_detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that starts at once and frees itself at its end.
struct Detached {
  struct promise_type : CachedFrame {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class OnDone>
Detached RunDetached(Task<void> task, OnDone on_done) {
  std::exception_ptr fault;
  try {
    co_await std::move(task);
  } catch (...) {
    fault = std::current_exception();
  }
  on_done(fault);
}

}  // namespace task_detail

// Starts `task` now; `on_done(std::exception_ptr)` runs where it ends, with its fault if any.
template <class OnDone>
void Spawn(Task<void> task, OnDone on_done) {
  task_detail::RunDetached(std::move(task), std::move(on_done));
}

// A task that has already ended, for plain functions that stand in for coroutines.
inline Task<void> Finished() { co_return; }

}  // namespace api
