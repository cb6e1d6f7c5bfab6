// An awaitable for work that ends through a callback: the callback (from any thread) stores the
// outcome and resumes the awaiting coroutine on its own loop.
#pragma once

#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

#include "internal/common/fatal.h"
#include "internal/loop/loop.h"

namespace api::loop {

template <class T>
struct Later {
  using Start = std::function<void(std::function<void(T)>)>;
  // `start` starts the work; it calls the function it is given once, with the outcome.
  Later(Start s) : start(std::move(s)) {}  // NOLINT: written as Later<T>{lambda}

  Start start;
  std::optional<T> value;

  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    Loop* home = Current();
    if (home == nullptr) {
      DieWith("work awaited outside an event loop");
    }
    start([this, awaiting, home](T outcome) {
      value.emplace(std::move(outcome));
      Post(*home, [awaiting] { awaiting.resume(); });
    });
  }
  T await_resume() { return std::move(*value); }
};

}  // namespace api::loop
