#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "internal/loop/asio_loop.h"

namespace api::loop {
namespace {

thread_local Loop* current = nullptr;

}  // namespace

Loop* Current() { return current; }

Loop::~Loop() {
  for (auto& kept : kept_) {
    if (auto r = kept.lock()) r->LetGo();
  }
}

void Loop::Keep(std::weak_ptr<Registration> r) {
  if (kept_.size() >= 64 && kept_.size() == kept_.capacity()) {
    std::erase_if(kept_, [](const auto& k) { return k.expired(); });
  }
  kept_.push_back(std::move(r));
}

Scope::Scope(Loop* loop) : previous_(current) { current = loop; }
Scope::~Scope() { current = previous_; }

void Post(Loop& loop, std::function<void()> work) { boost::asio::post(loop.io, std::move(work)); }

void RunToEnd(Task<void> task) {
  std::vector<Task<void>> one;
  one.push_back(std::move(task));
  RunAllToEnd(std::move(one));
}

void RunAllToEnd(std::vector<Task<void>> tasks) {
  Loop loop;
  Scope scope(&loop);
  size_t running = tasks.size();
  std::exception_ptr fault;
  for (Task<void>& task : tasks) {
    Spawn(std::move(task), [&](std::exception_ptr f) {
      if (f && !fault) fault = f;
      --running;
    });
  }
  {
    // Other threads may hand the tasks what they wait for (a pooled session, a password's hash).
    auto keep_running = boost::asio::make_work_guard(loop.io);
    while (running > 0) loop.io.run_one();
  }
  // What the task left behind (cancelled waits) ends before the loop does.
  loop.io.restart();
  loop.io.run();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace api::loop
