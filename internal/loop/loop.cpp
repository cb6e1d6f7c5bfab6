#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "internal/loop/asio_loop.h"

namespace api::loop {
namespace {

thread_local Loop* current = nullptr;

}  // namespace

Loop* Current() { return current; }

Scope::Scope(Loop* loop) : previous_(current) { current = loop; }
Scope::~Scope() { current = previous_; }

void Post(Loop& loop, std::function<void()> work) { boost::asio::post(loop.io, std::move(work)); }

void RunToEnd(Task<void> task) {
  Loop loop;
  Scope scope(&loop);
  bool done = false;
  std::exception_ptr fault;
  Spawn(std::move(task), [&](std::exception_ptr f) {
    fault = f;
    done = true;
  });
  {
    // Other threads may hand the task what it waits for (a pooled session, a password's hash).
    auto keep_running = boost::asio::make_work_guard(loop.io);
    while (!done) loop.io.run_one();
  }
  // What the task left behind (cancelled waits) ends before the loop does.
  loop.io.restart();
  loop.io.run();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace api::loop
