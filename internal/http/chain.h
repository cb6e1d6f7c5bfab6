// A member of a middleware chain or a route's handler. Members run in order; a middleware may
// run the rest of the chain inside it (co_await Context::NextAsync(), or Context::Next() when
// every later member is a plain function) or end it with Context::Abort().
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/common/task.h"
#include "internal/http/context.h"

namespace api::http {

// A plain function of the Context, or a coroutine that returns Task<void>. Either runs on the
// I/O thread of its connection and must not block it: work that waits (the database, password
// hashing, a timer) is awaited by a coroutine.
class Handler {
 public:
  Handler() = default;
  template <class F>
    requires std::is_invocable_r_v<Task<void>, F&, Context&>
  Handler(F f) : coroutine_(std::move(f)) {}  // NOLINT: members are written as plain callables
  template <class F>
    requires(std::is_invocable_v<F&, Context&> && !std::is_invocable_r_v<Task<void>, F&, Context&>)
  Handler(F f) : plain_(std::move(f)) {}  // NOLINT

  Task<void> operator()(Context& c) const {
    if (plain_) {
      plain_(c);
      return Finished();
    }
    return coroutine_(c);
  }

 private:
  std::function<void(Context&)> plain_;
  std::function<Task<void>(Context&)> coroutine_;
};

using Chain = std::vector<Handler>;

}  // namespace api::http
